// JSONPath editing: path creation along the parsed query, queries and locations from memory
// within their bounds, and writes through the store's frame that answer what happened.
#include <cctype>

#include "services/config_manager/store_refusal.hpp"
#include "store_test_support.hpp"
#include "utils/jsonpath/jsonpath.hpp"
#include "utils/jsonpath/unicode_categories.hpp"
#include "utils/jsonpath/utf8.hpp"
#include "../../support/deep_value.hpp"

namespace tc::testing {
namespace {

// The earlier rule of path creation, kept as the reference the walk along the parsed query is
// compared with: it scanned the text for `.word` and `[digits]` and passed over everything else.
namespace text_scan {

// One step read from the text: when is_index is set only index is meaningful, otherwise only name
// is.
struct Segment {
    bool is_index = false;
    std::string name;
    std::size_t index = 0;
};

// Tests the character at pos. On success it advances pos past it and returns true. An ASCII byte
// moves pos by one; a multi-byte UTF-8 sequence moves it by its whole length, so "ö" moves it by
// two. On failure pos is left where it was. Outside ASCII, a code point counts when its category
// falls in the letter range Lu..Lo or the number range Nd..No, so a decimal digit from another
// script such as "٣" (Nd) is accepted.
bool is_word_character(std::string_view text, std::size_t& pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        if (std::isalnum(c) || c == '_') {
            ++pos;
            return true;
        }
        return false;
    }
    // The decode works on a copy, so an invalid sequence or a non-word code point leaves the
    // caller's pos untouched.
    std::size_t next = pos;
    const char32_t cp = jsonpath::utf8::decode(text, next);
    if (cp == jsonpath::utf8::kInvalid) return false;
    namespace unicode = jsonpath::unicode;
    const auto category = unicode::category_of(cp);
    // These range tests depend on the category enum listing the letter categories, and then the
    // number categories, next to each other.
    const bool letter = category >= unicode::Category::Lu && category <= unicode::Category::Lo;
    const bool number = category >= unicode::Category::Nd && category <= unicode::Category::No;
    if (!letter && !number) return false;
    pos = next;
    return true;
}

// Only `.` followed by at least one word character, or `[` followed by digits and `]`, yields a
// segment. Every other character is stepped over one at a time. For "$['a.b'].c" this gives the
// names "b" and "c": the `.` inside the quotes is read as a name start, and the quote ends the
// word.
std::vector<Segment> scan(std::string_view text) {
    std::vector<Segment> segments;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '.') {
            std::size_t end = pos + 1;
            // The loop has no body because is_word_character advances end itself.
            while (end < text.size() && is_word_character(text, end)) {
            }
            // A `.` with no word after it, such as each dot of "..", produces nothing and falls
            // through to the single-character step below.
            if (end > pos + 1) {
                segments.push_back({false, std::string(text.substr(pos + 1, end - pos - 1)), 0});
                pos = end;
                continue;
            }
        } else if (text[pos] == '[') {
            std::size_t end = pos + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            // The closing bracket must follow the digits directly. "[-1]", "[0:1]" and "[*]"
            // therefore produce no segment.
            if (end > pos + 1 && end < text.size() && text[end] == ']') {
                segments.push_back({true, {}, std::stoul(std::string(text.substr(pos + 1, end - pos - 1)))});
                pos = end + 1;
                continue;
            }
        }
        ++pos;
    }
    return segments;
}

// Creates only the parents of the last segment, which is where the value will later go. With fewer
// than two segments there is nothing to create. A step whose container has the wrong kind is
// skipped without moving current, so later segments apply to that same container. For "$.a[0].b"
// on {}: b is dropped, a becomes {}, and [0] is skipped because {} is not an array, which leaves
// {"a":{}}.
void create(Json& document, std::string_view expression) {
    std::vector<Segment> segments = scan(expression);
    if (segments.size() <= 1) return;
    segments.pop_back();
    Json* current = &document;
    for (const auto& segment : segments) {
        if (!segment.is_index) {
            if (!current->is_object()) continue;
            // A missing member is always created as an object, even when the next segment is an
            // index.
            if (!current->contains(segment.name)) (*current)[segment.name] = Json::object();
            current = &(*current)[segment.name];
        } else {
            if (!current->is_array()) continue;
            while (current->size() <= segment.index) current->push_back(Json::object());
            current = &(*current)[segment.index];
        }
    }
}

}  // namespace text_scan

// What path creation leaves of `document` under one rule. Both rules ran only on expressions the
// evaluator accepts (a set parses first), so a malformed one creates nothing under either.
std::string created_by(bool text_rule, const char* document, const char* expression) {
    // The expression is parsed before either rule runs. A malformed one returns "malformed" with
    // the document untouched, so both rules agree on it. The result is the compact dump of
    // whatever the rule left.
    Json value = json_io::parse(document);
    try {
        jsonpath::parse(expression);
    } catch (const jsonpath::ParseError&) {
        return "malformed";
    }
    if (text_rule) {
        text_scan::create(value, expression);
    } else {
        ConfigManager::ensure_jsonpath_exists(value, expression);
    }
    return json_io::dump(value, -1);
}

// The last column says whether the text rule leaves exactly the same document. It is false where
// quoting, wildcards, descendant steps, negative indices or filters make the two rules diverge.
TEST(EnsureJsonpathExists, WalksTheParsedQueryAndAgreesWithTheTextRuleOnItsForms) {
    struct Case {
        const char* document;
        const char* expression;
        const char* created;  // by the walk along the parsed query
        bool same_as_text_rule;
    };
    const Case cases[] = {
        // The forms `.name` and `[n]`: nothing changes.
        {R"({})", "$.a.b.c", R"({"a":{"b":{}}})", true},
        {R"({"a":{"x":1}})", "$.a.b.c", R"({"a":{"x":1,"b":{}}})", true},
        {R"({"list":[1]})", "$.list[2].x", R"({"list":[1,{},{}]})", true},
        {R"({"list":[]})", "$.list[0].x.y", R"({"list":[{"x":{}}]})", true},
        {R"({})", "$.a[0].b", R"({"a":{}})", true},  // a missing member is an object; the index skipped
        {R"({"a":[]})", "$.a.b.c", R"({"a":[]})", true},
        {R"({"a":5})", "$.a.b.c", R"({"a":5})", true},
        {R"({"agents":{}})", "$.agents.defaults.model.primary", R"({"agents":{"defaults":{"model":{}}}})", true},
        {R"({})", "$.größe_٣.b", R"({"größe_٣":{}})", true},
        {R"({})", "$.a", R"({})", true},
        {R"({})", "$", R"({})", true},
        {R"({})", "$..x", R"({})", true},
        {R"({})", "$.a..x", R"({"a":{}})", true},
        {R"({})", "$.a['b','c'].d", R"({"a":{}})", true},
        {R"({"a":[]})", "$.a[0:1].b", R"({"a":[]})", true},
        {R"({})", "$.0.x", "malformed", true},
        {R"({})", "$.a-b.c.d", "malformed", true},
        // Quoted names are names; the walk ends at the first segment that is not one name or
        // one non-negative index, and never reads names out of quotes or filters.
        {R"({})", "$['a.b'].c", R"({"a.b":{}})", false},
        {R"({"a":{"m":{}}})", "$.a.*.b.c", R"({"a":{"m":{}}})", false},
        {R"({"x":[]})", R"($["x"][1].y)", R"({"x":[{},{}]})", false},
        {R"({})", "$['q'].a.*.b", R"({"q":{"a":{}}})", false},
        {R"({})", "$..a.b", R"({})", false},
        {R"({"a":[]})", "$.a[-1][0].b", R"({"a":[]})", false},
        {R"({})", "$.a[?@.x].b.c", R"({"a":{}})", false},
    };
    for (const auto& c : cases) {
        const std::string walked = created_by(false, c.document, c.expression);
        EXPECT_EQ(walked, c.created) << c.expression;
        // The expectation compares agreement with the flag, so cases where the rules differ are
        // asserted to differ rather than left unchecked.
        EXPECT_EQ(walked == created_by(true, c.document, c.expression), c.same_as_text_rule) << c.expression;
    }
}

// Every refusal is a StoreRefusal of kind invalid_request, and the document must be unchanged
// afterwards. That means a refused expression creates no parents before the limit is reached. The
// 600 ".n" steps exceed the 512-level limit.
TEST(EnsureJsonpathExists, RefusesHostileSizes) {
    Json document = json_io::parse(R"({"a": []})");
    std::string deep = "$";
    for (int i = 0; i < 600; ++i) deep += ".n";
    const std::pair<std::string, std::string> cases[] = {
        {"$.a[99999999999].b", "Array index too large to create: more than 10000"},
        {"$.a[10001].b", "Array index too large to create: more than 10000"},
        {deep, "Path nested deeper than 512 levels"},
    };
    for (const auto& [expression, text] : cases) {
        try {
            ConfigManager::ensure_jsonpath_exists(document, expression);
            ADD_FAILURE() << expression;
        } catch (const StoreRefusal& refusal) {
            EXPECT_EQ(refusal.kind(), RefusalKind::invalid_request);
            EXPECT_EQ(refusal.what(), text);
        }
    }
    EXPECT_EQ(json_io::dump(document, -1), R"({"a":[]})");
    // Up to the limit, and past it where nothing is padded.
    ConfigManager::ensure_jsonpath_exists(document, "$.a[10000].b");
    EXPECT_EQ(document["a"].size(), 10'001u);
    // x is missing, so it is created as an object. The [20000] step is then skipped because x is
    // not an array. Nothing is padded, so the index limit is never reached.
    ConfigManager::ensure_jsonpath_exists(document, "$.x[20000].b");
    EXPECT_EQ(document["x"], Json::object());
}

// Copies the matched values out of their pointers so comparisons work on values.
std::vector<Json> values_of(const JsonPathMatches& matches) {
    std::vector<Json> values;
    for (const Json* value : matches.values) values.push_back(*value);
    return values;
}

class JsonPathStoreTest : public StoreTest {
protected:
    // The file is written before the store is made. The store reads it at construction, and later
    // edits to the file are not seen by queries.
    void SetUp() override {
        StoreTest::SetUp();
        write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"model": {"primary": "vorqa/A"}}},
            "list": [{"x": 1}], "models": {"m1": {"n": 1}, "m2": {"n": 2}}})");
        store_ = make_store();
    }
    // Reads the file again on each call, so checks see what the store actually wrote rather than
    // its memory.
    Json on_disk() const { return json_io::parse(read_bytes(tarnwick_file())); }
    std::size_t commits() const { return commit_subjects(store_->backup_repo_dir()).size(); }
    std::unique_ptr<TestStore> store_;
};

// A malformed expression such as "$[?" answers "not found" here rather than throwing. The file
// rewrite below is invisible because queries read the store's in-memory configuration.
TEST_F(JsonPathStoreTest, QueriesAnswerFromMemory) {
    EXPECT_EQ(values_of(store_->jsonpath_get("$.models.*.n")), (std::vector<Json>{1, 2}));
    EXPECT_TRUE(store_->jsonpath_get("$.models.*.n").found());
    EXPECT_FALSE(store_->jsonpath_get("$.channels").found());
    EXPECT_FALSE(store_->jsonpath_get("$[?").found());
    write_bytes(tarnwick_file(), R"({"outside": 1})");
    EXPECT_FALSE(store_->jsonpath_get("$.outside").found());
    // The values stay valid after a write replaced the configuration they point into.
    const JsonPathMatches before = store_->jsonpath_get("$.models");
    ASSERT_TRUE(store_->jsonpath_set("$.models", "replaced").success);
    EXPECT_EQ(*before.values.at(0), json_io::parse(R"({"m1": {"n": 1}, "m2": {"n": 2}})"));
}

// The last check shows that the deep value nests through "next" members, with a 1000-character
// "pad" string two levels down.
TEST_F(JsonPathStoreTest, QueriesAndLocationsStopAtTheirBounds) {
    ASSERT_TRUE(store_->jsonpath_set("$.deep", deep_value(100, 1000)).success);
    Json wide = Json::object();
    wide[std::string(2000, 'n')] = Json(std::vector<int>(9000, 0));
    ASSERT_TRUE(store_->jsonpath_set("$.wide", wide).success);
    ASSERT_TRUE(store_->jsonpath_set("$.many", Json(std::vector<int>(10'001, 0))).success);

    // Both chained descendant queries over the large values are refused as too_large with the same
    // message, rather than returning a partial result.
    for (const char* expression : {"$..*..*..*", "$.deep..*..*"}) {
        const auto refusal = refusal_of([&] { store_->jsonpath_get(expression); });
        ASSERT_TRUE(refusal) << expression;
        EXPECT_EQ(refusal->kind(), RefusalKind::too_large);
        EXPECT_STREQ(refusal->what(), "Result too large: narrow the expression");
    }
    // Each of the 9000 element paths under $.wide repeats the 2000-character member name.
    const auto paths_refusal = refusal_of([&] { store_->jsonpath_locate("$.wide..*"); });
    ASSERT_TRUE(paths_refusal);
    EXPECT_STREQ(paths_refusal->what(), "Result too large: narrow the expression");

    // More matches than the 10000-path cap gives exactly 10000 paths with truncated set. The last
    // path is index 9999.
    const JsonPathLocation many = store_->jsonpath_locate("$.many[*]");
    EXPECT_TRUE(many.valid);
    EXPECT_TRUE(many.truncated);
    ASSERT_EQ(many.paths.size(), 10'000u);
    EXPECT_EQ(many.paths.back(), "$['many'][9999]");
    // A slice selecting exactly 10000 elements reaches the cap without exceeding it, so truncated
    // stays false.
    const JsonPathLocation all = store_->jsonpath_locate("$.many[:10000]");
    EXPECT_EQ(all.paths.size(), 10'000u);
    EXPECT_FALSE(all.truncated);
    EXPECT_EQ(values_of(store_->jsonpath_get("$.deep.next.next.pad")), std::vector<Json>{std::string(1000, 'x')});
}

TEST_F(JsonPathStoreTest, LocationsNameTheMatchesOrWhereTheExpressionGoesWrong) {
    // Paths come back in bracket form with quoted names, one per match, in document order.
    const JsonPathLocation found = store_->jsonpath_locate("$.models[*]['n']");
    EXPECT_TRUE(found.valid);
    EXPECT_EQ(found.paths, (std::vector<std::string>{"$['models']['m1']['n']", "$['models']['m2']['n']"}));
    EXPECT_FALSE(found.truncated);
    EXPECT_EQ(found.error, std::nullopt);
    EXPECT_EQ(found.position, std::nullopt);

    // An expression that matches nothing is still valid, with an empty path list.
    EXPECT_TRUE(store_->jsonpath_locate("$.nothing").valid);
    EXPECT_TRUE(store_->jsonpath_locate("$.nothing").paths.empty());

    const JsonPathLocation malformed = store_->jsonpath_locate("$.list[?(");
    EXPECT_FALSE(malformed.valid);
    EXPECT_EQ(malformed.error, "unexpected end, expected a filter expression");
    // Position 9 is the length of "$.list[?(", so the error points at the end of the input.
    EXPECT_EQ(malformed.position, 9u);
    EXPECT_TRUE(malformed.paths.empty());
}

TEST_F(JsonPathStoreTest, SetReportsThePreviousValueAndCommits) {
    const auto before = commits();
    // The result unpacks as success, backup reference, and the first match's previous value.
    auto [saved, backup, previous] = store_->jsonpath_set("$.agents.defaults.model.primary", "vorqa/B");
    EXPECT_TRUE(saved);
    EXPECT_TRUE(backup.has_value());
    EXPECT_EQ(previous, "vorqa/A");
    EXPECT_EQ(on_disk()["agents"]["defaults"]["model"]["primary"], "vorqa/B");
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(values_of(store_->jsonpath_get("$.agents.defaults.model.primary")), std::vector<Json>{"vorqa/B"});

    // Writing the same value again writes a location: success over an identical file, no commit.
    EXPECT_TRUE(store_->jsonpath_set("$.agents.defaults.model.primary", "vorqa/B").success);
    EXPECT_EQ(commits(), before + 1);
}

TEST_F(JsonPathStoreTest, SetCreatesPathsOnlyWhenAsked) {
    // Without the third argument the set creates missing parents. The previous value is null
    // because nothing existed at $.a.b.c.
    auto [saved, backup, previous] = store_->jsonpath_set("$.a.b.c", Json::parse(R"({"deep": true})"));
    EXPECT_TRUE(saved);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(on_disk()["a"], Json::parse(R"({"b": {"c": {"deep": true}}})"));

    // The list [{"x":1}] is padded with {} up to index 2, and then x is set inside the new
    // element.
    ASSERT_TRUE(store_->jsonpath_set("$.list[2].x", 7).success);
    EXPECT_EQ(on_disk()["list"], Json::parse(R"([{"x": 1}, {}, {"x": 7}])"));

    // A quoted name containing a dot creates the single member "q.r", not a member q holding r.
    ASSERT_TRUE(store_->jsonpath_set("$['q.r'].s", 1).success);
    EXPECT_EQ(on_disk()["q.r"], Json::parse(R"({"s": 1})"));
    EXPECT_FALSE(on_disk().contains("r"));
}

// A set that reaches no location is refused as not_found. File, memory and commit count are then
// all compared with their state before the call.
TEST_F(JsonPathStoreTest, SetThatWritesNowhereSavesNothing) {
    const std::string file = read_bytes(tarnwick_file());
    struct Case {
        const char* expression;
        bool create_path;
    };
    const Case cases[] = {
        {"$.x.y.z", false},           // nothing created, nothing matched
        {"$.a[0].b", true},           // `a` is created as an object, where [0] selects nothing
        {"$.models.*.b.c", true},     // the wildcard's members have no `b`
        {"$.list[-5].x", true},
        {"$..nowhere", true},
        {"$.list[5]", true},          // elements past the end are never made
    };
    for (const auto& c : cases) {
        const auto before = commits();
        const auto refusal = refusal_of([&] { store_->jsonpath_set(c.expression, 1, c.create_path); });
        ASSERT_TRUE(refusal) << c.expression;
        EXPECT_EQ(refusal->kind(), RefusalKind::not_found);
        EXPECT_EQ(refusal->what(), "No value matches " + std::string(c.expression) + "; nothing was written");
        EXPECT_EQ(read_bytes(tarnwick_file()), file) << c.expression;
        EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(file)) << c.expression;
        EXPECT_EQ(commits(), before) << c.expression;  // the pre-update backup found the file committed
    }
}

// Every match is written, but previous reports only the first match's old value, which is m1's n =
// 1.
TEST_F(JsonPathStoreTest, SetWritesEveryMatchAndReportsTheFirst) {
    auto [saved, backup, previous] = store_->jsonpath_set("$.models.*.n", 0);
    EXPECT_TRUE(saved);
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(on_disk()["models"], Json::parse(R"({"m1": {"n": 0}, "m2": {"n": 0}})"));
}

// Each non-object value for "$" is refused as invalid_request and leaves the models member on
// disk.
TEST_F(JsonPathStoreTest, TheWholeConfigurationIsReplacedOnlyByAnObject) {
    for (const Json& value : {Json(1), Json::array(), Json(nullptr), Json("text")}) {
        const auto refusal = refusal_of([&] { store_->jsonpath_set("$", value); });
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->kind(), RefusalKind::invalid_request);
        EXPECT_STREQ(refusal->what(), "The whole configuration can only be replaced by an object");
    }
    EXPECT_TRUE(on_disk().contains("models"));
    ASSERT_TRUE(store_->jsonpath_set("$", Json::parse(R"({"only": 1})")).success);
    EXPECT_EQ(on_disk(), Json::parse(R"({"only": 1})"));
}

TEST_F(JsonPathStoreTest, RefusedSetsLeaveFileAndMemoryAlone) {
    // The file is changed behind the store's back. The set's pre-update backup commits that change
    // even when the set itself is refused, so the commit count may grow by one.
    write_bytes(tarnwick_file(), R"({"by_hand": 1, "list": [], "a": {"b": 1, "c": 2}})");  // the pre-update backup still runs
    const std::string file = read_bytes(tarnwick_file());
    std::string too_deep = "[]";
    // Wrapping "[]" 510 times nests arrays 511 levels deep on their own. Placed under a and b, the
    // configuration exceeds 512 levels.
    for (int i = 0; i < 510; ++i) too_deep = "[" + too_deep + "]";
    struct Case {
        const char* expression;
        Json value;
        RefusalKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"$[?", 1, RefusalKind::invalid_request,
         "Invalid JSONPath expression: unexpected end, expected a filter expression at position 3"},
        {"$.list[50000].z", 1, RefusalKind::invalid_request, "Array index too large to create: more than 10000"},
        {"$.a.b", json_io::parse(too_deep), RefusalKind::invalid_request,
         "The configuration would be nested deeper than 512 levels"},
        // Five places, 16 MiB each: refused before any copy is made.
        {"$..*", Json(std::string(std::size_t{16} << 20, 'v')), RefusalKind::too_large,
         "The value would be written at 5 places, more than 67108864 bytes in all; nothing was written"},
    };
    for (const auto& c : cases) {
        const auto before = commits();
        const auto refusal = refusal_of([&] { store_->jsonpath_set(c.expression, c.value); });
        ASSERT_TRUE(refusal) << c.expression;
        EXPECT_EQ(refusal->kind(), c.kind) << c.expression;
        EXPECT_EQ(refusal->what(), c.text);
        EXPECT_EQ(read_bytes(tarnwick_file()), file) << c.expression;
        EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(file));
        // At most one commit is allowed: the pre-update backup of the hand edit. The refused set
        // adds none.
        EXPECT_LE(commits(), before + 1);
    }
    // Subjects are listed newest first, so index 0 is the latest commit.
    EXPECT_NE(commit_subjects(store_->backup_repo_dir())[0].find("(pre-update)"), std::string::npos);
}

TEST_F(JsonPathStoreTest, SecretsSetByPathNeverReachTheLog) {
    LogCapture log;
    ASSERT_TRUE(store_->jsonpath_set("$.channels.telegram.botToken", "999:jsonpath-token").success);
    ASSERT_TRUE(store_->jsonpath_set("$.models.providers.vorqa.apiKey", "sk-path-key").success);
    // The malformed expression's error text, which contains the key, is logged. It must come out
    // masked like the rest.
    refusal_of([&] { store_->jsonpath_set("$[?@ == 'sk-path-key'", 1); });  // malformed: its error is logged
    refusal_of([&] { store_->jsonpath_set("$[?@ == 'sk-path-key'].x", 1); });  // matches nothing
    // Both secrets are logged directly here, and the capture must still not contain them. Masking
    // therefore happens in the logger once the values are stored, not only in the store's own
    // messages.
    log::get("test")->info("999:jsonpath-token sk-path-key");
    EXPECT_FALSE(log.contains("999:jsonpath-token"));
    EXPECT_FALSE(log.contains("sk-path-key"));
}

}  // namespace
}  // namespace tc::testing
