// Records: validation of request bodies, shaping of responses, and their JSON schema.
#include <gtest/gtest.h>

#include "http/records.hpp"

namespace tc::http {
namespace {

// Built once by an immediately invoked lambda into a function-local static, so every caller gets
// the same Record at the same address; the schema test relies on that address when it checks that
// Inner is referenced only once. "ratio" has Default{0}, so the normalisation test expects
// {"n":2,"ratio":0} when only "n" is sent.
const Record& Inner() {
    static const Record record = [] {
        Record r("Inner", "A nested record");
        r.field("n", Type::integer(), "A whole number").field("ratio", Type::number(), "A ratio", Default{0});
        return r;
    }();
    return record;
}

// One field of every kind, with bounds.
const Record& Sample() {
    // Only "note" carries a default, so every other field is required. This is why valid_sample
    // must supply all of them and a single changed field can yield exactly one issue.
    static const Record record = [] {
        Record r("Sample", "Every kind of field");
        r.field("flag", Type::boolean(), "A flag")
            .field("count", Type::integer(), "A count", Minimum{1}, Maximum{10})
            .field("ratio", Type::number(), "A ratio")
            .field("name", Type::string(), "A name", MinLength{2}, MaxLength{4})
            .field("tags", Type::array_of(Type::string()), "Tags")
            .field("labels", Type::map_of(Type::integer()), "Labels")
            .field("inner", Type::record(Inner()), "Inner")
            .field("mode", Type::one_of({"a", "b", "c"}), "Mode")
            .field("note", Type::string().or_null(), "A note", Default{nullptr});
        return r;
    }();
    return record;
}

// Every value sits inside its bounds: count 3 is within 1..10, name "abc" has 3 characters within
// 2..4, and mode "b" is among the choices. The body therefore passes as it stands, and each table
// case only has to replace one field.
Json valid_sample() {
    return Json::parse(R"({"flag": true, "count": 3, "ratio": 0.5, "name": "abc", "tags": ["x"],
                           "labels": {"k": 1}, "inner": {"n": 1}, "mode": "b", "note": "hi"})");
}

// Turns the thrown ValidationError into its issue list and returns an empty list when validate
// accepts the body, so tests compare counts without try blocks. Any other exception type passes
// through and fails the test.
std::vector<ValidationIssue> issues_of(const Record& record, const Json& body) {
    try {
        record.validate(body);
    } catch (const ValidationError& e) {
        return e.issues();
    }
    return {};
}

// All members are C strings so the table below can be written as aggregate literals. "value" and
// "loc" are parsed with Json::parse only when the case runs.
struct FieldCase {
    const char* field;
    const char* value;  // JSON text
    const char* type;   // expected issue type; "" when the value is accepted
    const char* loc;    // expected location (JSON text) when refused
};

class RecordFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(RecordFieldTest, ValidatesOneField) {
    const FieldCase& c = GetParam();
    Json body = valid_sample();
    body[c.field] = Json::parse(c.value);
    auto issues = issues_of(Sample(), body);
    if (std::string(c.type).empty()) {
        // The streamed message reads issues.front(), but gtest evaluates it only when the
        // expectation fails, that is when the list is not empty.
        EXPECT_TRUE(issues.empty()) << issues.front().type << " " << issues.front().msg;
        return;
    }
    // ASSERT rather than EXPECT, so the test stops before issues[0] is read from an empty list.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].type, c.type);
    EXPECT_EQ(issues[0].loc, Json::parse(c.loc));
}

// What the table shows: "3.0" is accepted for an integer field but "3.5" is refused. An integer 2
// passes for a number. Strings and booleans are never coerced. Bounds are inclusive: 10 passes,
// while 0 and 11 fail. Nested failures extend the location with an array index (tags, 1) or a map
// key (labels, "k").
INSTANTIATE_TEST_SUITE_P(
    Types, RecordFieldTest,
    ::testing::Values(
        FieldCase{"flag", R"("true")", "bool_type", R"(["body","flag"])"},
        FieldCase{"flag", "1", "bool_type", R"(["body","flag"])"},
        FieldCase{"flag", "null", "bool_type", R"(["body","flag"])"},
        FieldCase{"count", "3.0", "", ""},
        FieldCase{"count", "3.5", "int_from_float", R"(["body","count"])"},
        FieldCase{"count", R"("3")", "int_type", R"(["body","count"])"},
        FieldCase{"count", "true", "int_type", R"(["body","count"])"},
        FieldCase{"count", "0", "greater_than_equal", R"(["body","count"])"},
        FieldCase{"count", "10", "", ""},
        FieldCase{"count", "11", "less_than_equal", R"(["body","count"])"},
        FieldCase{"ratio", "2", "", ""},
        FieldCase{"ratio", R"("0.5")", "float_type", R"(["body","ratio"])"},
        FieldCase{"name", "5", "string_type", R"(["body","name"])"},
        // Lengths count code points: "é" is two bytes, one character.
        FieldCase{"name", R"("é")", "string_too_short", R"(["body","name"])"},
        FieldCase{"name", R"("éééé")", "", ""},
        FieldCase{"name", R"("ééééé")", "string_too_long", R"(["body","name"])"},
        FieldCase{"tags", R"("x")", "list_type", R"(["body","tags"])"},
        FieldCase{"tags", R"(["x", 1])", "string_type", R"(["body","tags",1])"},
        FieldCase{"labels", "[]", "dict_type", R"(["body","labels"])"},
        FieldCase{"labels", R"({"k": "v"})", "int_type", R"(["body","labels","k"])"},
        FieldCase{"inner", "3", "model_attributes_type", R"(["body","inner"])"},
        FieldCase{"inner", "{}", "missing", R"(["body","inner","n"])"},
        FieldCase{"inner", R"({"n": 1.5})", "int_from_float", R"(["body","inner","n"])"},
        FieldCase{"mode", R"("d")", "literal_error", R"(["body","mode"])"},
        FieldCase{"mode", R"("A")", "literal_error", R"(["body","mode"])"},
        FieldCase{"note", "null", "", ""},
        FieldCase{"note", "3", "string_type", R"(["body","note"])"}),
    // count_int_from_float_4: the field, the expected outcome and the case's place in the table.
    [](const auto& info) {
        // The index is appended because field plus outcome repeats: flag_bool_type occurs three
        // times, and gtest needs distinct names. The first character is tested for '\0' so an
        // empty type reads as "accepted".
        const std::string outcome = *info.param.type == '\0' ? "accepted" : info.param.type;
        return std::string(info.param.field) + "_" + outcome + "_" + std::to_string(info.index);
    });

// Three faults at once: a missing flag, a one-character name and an unknown mode. The expected
// entries follow field declaration order. The missing entry has no "ctx".
TEST(RecordValidation, DetailEntriesCarryTypeLocMsgInputAndContext) {
    Json body = valid_sample();
    body["name"] = "é";
    body["mode"] = "z";
    body.erase("flag");
    try {
        Sample().validate(body);
        FAIL() << "accepted";
    } catch (const ValidationError& e) {
        // Every failure is reported together, in declaration order.
        Json expected = Json::parse(R"([
          {"type": "missing", "loc": ["body", "flag"], "msg": "Field required"},
          {"type": "string_too_short", "loc": ["body", "name"], "msg": "String should have at least 2 characters",
           "input": "é", "ctx": {"min_length": 2}},
          {"type": "literal_error", "loc": ["body", "mode"], "msg": "Input should be 'a', 'b' or 'c'",
           "input": "z", "ctx": {"expected": "'a', 'b' or 'c'"}}
        ])");
        // For a missing field the reported input is the whole body, not an absent value. It is set
        // after parsing so it matches the body with its edits and the erase already applied.
        expected[0]["input"] = body;
        EXPECT_EQ(e.detail(), expected);
    }
}

// count 0 is below Minimum{1} and "abcdefg" has 7 characters against MaxLength{4}. Each message
// quotes its bound, and the issues come in field order, count before name.
TEST(RecordValidation, BoundMessagesNameTheBound) {
    Json body = valid_sample();
    body["count"] = 0;
    body["name"] = "abcdefg";
    auto issues = issues_of(Sample(), body);
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].msg, "Input should be greater than or equal to 1");
    EXPECT_EQ(issues[1].msg, "String should have at most 4 characters");
}

// An array body is refused as a whole: one issue located at ["body"] alone, and no per-field
// issues.
TEST(RecordValidation, BodyThatIsNotAnObject) {
    auto issues = issues_of(Sample(), Json::array());
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].type, "model_attributes_type");
    EXPECT_EQ(issues[0].loc, Json::array({"body"}));
}

// validate returns a normalised instance rather than the body. The float 3.0 becomes the integer
// 3, the nested record drops "extra" and gains ratio 0, and the top-level undeclared key is
// dropped.
TEST(RecordValidation, AcceptedValuesAreNormalised) {
    Json body = valid_sample();
    body["count"] = 3.0;
    body["inner"] = Json{{"n", 2.0}, {"extra", true}};
    body["undeclared"] = 1;
    Json instance = Sample().validate(body);
    EXPECT_TRUE(instance["count"].is_number_integer());
    EXPECT_EQ(instance["count"], 3);
    EXPECT_EQ(json_io::dump(instance["inner"], -1), R"({"n":2,"ratio":0})");
    EXPECT_FALSE(instance.contains("undeclared"));
}

// A derived record that redeclares a base field with a default.
const Record& Base() {
    static const Record record = [] {
        Record r("Base", "");
        // "b" is nullable but has no Default, so it stays required; the test at 247 expects it to
        // be the only missing field for an empty body.
        r.field("a", Type::string(), "A").field("b", Type::string().or_null(), "B");
        return r;
    }();
    return record;
}

const Record& Derived() {
    static const Record record = [] {
        // &Base() makes Base the parent. Redeclaring "a" keeps its place among the base fields but
        // takes the derived default, so the instance order is a, b, c, d.
        Record r("Derived", "", &Base());
        r.field("c", Type::integer(), "C", Default{7})
            .field("a", Type::string(), "A", Default{"from-default"})
            .field("d", Type::array_of(Type::string()).or_null(), "D", Default{nullptr});
        return r;
    }();
    return record;
}

TEST(RecordValidation, InstanceFollowsDeclarationOrderWithDefaults) {
    // "zz" is undeclared and dropped, "a" is filled with "from-default" and "c" with 7, while the
    // explicit null for "b" is kept.
    Json instance = Derived().validate(Json::parse(R"({"d": ["x"], "zz": 1, "b": null})"));
    EXPECT_EQ(json_io::dump(instance, -1), R"({"a":"from-default","b":null,"c":7,"d":["x"]})");
    // A required nullable field is still required.
    auto issues = issues_of(Derived(), Json::object());
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].loc, Json::parse(R"(["body","b"])"));
}

// A FieldCheck runs after the type and bound checks and may return a replacement value. A thrown
// ValueRefused becomes a value_error whose message is prefixed with "Value error, " and whose ctx
// holds the text under "error".
TEST(RecordValidation, FieldChecksRewriteOrRefuse) {
    static const Record record = [] {
        Record r("Checked", "");
        r.field("slug", Type::string(), "Slug", MinLength{1}, FieldCheck{[](Json v) {
                    std::string text = v.get<std::string>();
                    if (text.find(' ') != std::string::npos) throw ValueRefused("no blanks allowed");
                    // The cast to unsigned char is needed because std::tolower is undefined for
                    // negative char values, which non-ASCII bytes can have.
                    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    return Json(text);
                }});
        return r;
    }();
    EXPECT_EQ(record.validate(Json{{"slug", "AbC"}})["slug"], "abc");

    auto refused = issues_of(record, Json{{"slug", "a b"}});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].type, "value_error");
    EXPECT_EQ(refused[0].msg, "Value error, no blanks allowed");
    EXPECT_EQ(refused[0].loc, Json::parse(R"(["body","slug"])"));
    EXPECT_EQ(refused[0].input, "a b");
    EXPECT_EQ(refused[0].ctx, (Json{{"error", "no blanks allowed"}}));

    // A value that breaks a bound is reported once, without running the check.
    auto too_short = issues_of(record, Json{{"slug", ""}});
    // "" breaks MinLength{1}. A single issue shows the check did not also run on the rejected
    // value.
    ASSERT_EQ(too_short.size(), 1u);
    EXPECT_EQ(too_short[0].type, "string_too_short");
}

TEST(RecordValidation, RecordChecksRunAfterTheFieldsBaseFirst) {
    // Static so that the capture-less check lambdas, stored in static Records, can reach it. It
    // therefore persists between calls and is cleared by hand below.
    static std::vector<std::string> calls;
    static const Record base = [] {
        Record r("CheckedBase", "");
        r.field("low", Type::integer(), "Low").check([](Json&) { calls.push_back("base"); });
        return r;
    }();
    static const Record derived = [] {
        Record r("CheckedDerived", "", &base);
        r.field("high", Type::integer(), "High").check([](Json& instance) {
            calls.push_back("derived");
            if (instance["low"] > instance["high"]) throw ValueRefused("low must not exceed high");
            instance["high"] = instance["high"].get<int>() * 10;
        });
        return r;
    }();

    // The base check runs before the derived one, and the derived check edits the instance in
    // place: high 2 becomes 20 in the returned value.
    EXPECT_EQ(derived.validate(Json{{"low", 1}, {"high", 2}})["high"], 20);
    EXPECT_EQ(calls, (std::vector<std::string>{"base", "derived"}));

    auto refused = issues_of(derived, Json{{"low", 3}, {"high", 2}});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].type, "value_error");
    EXPECT_EQ(refused[0].msg, "Value error, low must not exceed high");
    // A record check's refusal is located at the body itself, not at any one field.
    EXPECT_EQ(refused[0].loc, Json::array({"body"}));

    // Record checks never see an instance whose fields failed.
    calls.clear();
    // "high" is missing, so the field stage fails and neither record check runs, leaving calls
    // empty.
    auto missing = issues_of(derived, Json{{"low", 3}});
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].type, "missing");
    EXPECT_TRUE(calls.empty());
}

// Outer's parent is Derived, whose parent is Base, so its schema and serialised output start with
// the inherited a, b, c, d before its own fields.
const Record& Outer() {
    static const Record record = [] {
        Record r("Outer", "Holds nested records", &Derived());
        r.field("inner", Type::record(Inner()), "One inner")
            .field("items", Type::array_of(Type::record(Inner())), "Inner list", Default{Json::array()})
            .field("by_name", Type::map_of(Type::number()), "Numbers by name", Default{Json::object()})
            .field("total", Type::number(), "A total");
        return r;
    }();
    return record;
}

// serialize keeps only declared fields at every level, in declaration order. Number-typed values
// are written as floats (total 1 → 1.0, ratio 2 → 2.0). A missing nested "ratio" gets its default
// 0.0, and the absent "d" gets its default null.
TEST(RecordSerialisation, EveryDeclaredFieldInOrderAndNothingElse) {
    Json value = Json::parse(R"({"total": 1, "undeclared": "x", "c": 1,
                                 "inner": {"zz": 1, "ratio": 2, "n": 5},
                                 "items": [{"n": 1}, {"ratio": 0.25, "n": 2, "zz": 0}],
                                 "by_name": {"k": 3}})");
    EXPECT_EQ(json_io::dump(Outer().serialize(value), -1),
              R"({"a":"from-default","b":null,"c":1,"d":null,)"
              R"("inner":{"n":5,"ratio":2.0},)"
              R"("items":[{"n":1,"ratio":0.0},{"n":2,"ratio":0.25}],)"
              R"("by_name":{"k":3.0},"total":1.0})");
}

TEST(RecordSerialisation, AbsentFieldsAndNulls) {
    // Absent required fields are sent as null; absent defaults as the default.
    EXPECT_EQ(json_io::dump(Outer().serialize(Json::object()), -1),
              R"({"a":"from-default","b":null,"c":7,"d":null,"inner":null,"items":[],"by_name":{},"total":null})");
    // Explicit nulls stay null, also in a field with a default.
    EXPECT_EQ(Outer().serialize(Json{{"c", nullptr}})["c"], nullptr);
}

// A MayBeAbsent field is left out when absent, both on validate and on serialize, while the absent
// required "text" still serialises as null. The schema lists neither a default nor a requirement
// for it.
TEST(RecordFields, OneThatMayBeAbsentIsNeitherRequiredNorFilledIn) {
    static const Record record = std::move(Record("Note", "")
            .field("text", Type::string(), "")
            .field("extra", Type::map_of(Type::any()), "", MayBeAbsent{}));
    EXPECT_EQ(json_io::dump(record.validate(Json{{"text", "t"}}), -1), R"({"text":"t"})");
    EXPECT_EQ(json_io::dump(record.serialize(Json{{"text", "t"}}), -1), R"({"text":"t"})");
    EXPECT_EQ(json_io::dump(record.serialize(Json{{"extra", {{"k", 1}}}}), -1), R"({"text":null,"extra":{"k":1}})");
    std::vector<const Record*> referenced;
    // "referenced" collects the records the schema names through $ref; nothing here refers to
    // another record.
    Json schema = record.schema(referenced);
    EXPECT_EQ(schema["required"], Json::parse(R"(["text"])"));
    EXPECT_FALSE(schema["properties"]["extra"].contains("default"));
}

// Properties include inherited fields in declaration order. Only fields with no default and no
// MayBeAbsent are required: b, inner and total. Nullable types become anyOf with {"type":"null"}.
// Nested records become $ref entries under #/components/schemas. Titles come from field names:
// "by_name" becomes "By Name".
TEST(RecordSchema, PropertiesRequiredNullableAndReferences) {
    std::vector<const Record*> referenced;
    Json schema = Outer().schema(referenced);

    std::vector<std::string> order;
    for (const auto& [name, _] : schema["properties"].items()) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "inner", "items", "by_name", "total"}));
    EXPECT_EQ(schema["required"], Json::parse(R"(["b","inner","total"])"));
    EXPECT_EQ(schema["title"], "Outer");
    EXPECT_EQ(schema["description"], "Holds nested records");
    EXPECT_EQ(schema["type"], "object");

    const Json& p = schema["properties"];
    EXPECT_EQ(p["a"], Json::parse(R"({"type":"string","title":"A","description":"A","default":"from-default"})"));
    EXPECT_EQ(p["b"], Json::parse(R"({"anyOf":[{"type":"string"},{"type":"null"}],"title":"B","description":"B"})"));
    EXPECT_EQ(p["d"], Json::parse(R"({"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"null"}],
                                      "title":"D","description":"D","default":null})"));
    EXPECT_EQ(p["inner"]["$ref"], "#/components/schemas/Inner");
    EXPECT_EQ(p["items"]["items"], Json::parse(R"({"$ref":"#/components/schemas/Inner"})"));
    EXPECT_EQ(p["by_name"]["additionalProperties"], Json::parse(R"({"type":"number"})"));
    EXPECT_EQ(p["by_name"]["title"], "By Name");
    // Referenced once, however often it is used.
    EXPECT_EQ(referenced, std::vector<const Record*>{&Inner()});

    std::vector<const Record*> none;
    // A fresh list, so Sample's own reference to Inner is not mixed into the check above. The
    // bounds appear as the JSON Schema keywords minimum, maximum, minLength and maxLength, and a
    // one_of type appears as enum.
    Json sample = Sample().schema(none);
    EXPECT_EQ(sample["properties"]["count"]["minimum"], 1);
    EXPECT_EQ(sample["properties"]["count"]["maximum"], 10);
    EXPECT_EQ(sample["properties"]["name"]["minLength"], 2);
    EXPECT_EQ(sample["properties"]["name"]["maxLength"], 4);
    EXPECT_EQ(sample["properties"]["mode"]["enum"], Json::parse(R"(["a","b","c"])"));
}

}  // namespace
}  // namespace tc::http
