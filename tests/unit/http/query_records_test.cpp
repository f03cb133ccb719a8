// Query parameters: texts converted to the declared types, then the record's rules, with
// every failure of the query and the body reported together.
#include <gtest/gtest.h>

#include "http/application.hpp"
#include "http/openapi.hpp"
#include "http/query_records.hpp"

namespace tc::http {
namespace {

const Record& ListingQuery() {
    // Built once and kept for the whole run. Each field gets a type, a description and its rules;
    // "path" has no Default, so a query without it reports "missing".
    static const Record record = std::move(Record("ListingQuery", "")
            .field("path", Type::string(), "Folder", MinLength{1})
            .field("page", Type::integer(), "Page", Default{1}, Minimum{1})
            .field("size", Type::integer(), "Page size", Default{20}, Maximum{100})
            .field("ratio", Type::number(), "Ratio", Default{0.5})
            .field("hidden", Type::boolean(), "Show hidden", Default{false})
            .field("names", Type::array_of(Type::string()), "Names", Default{Json::array()})
            .field("order", Type::one_of({"name", "size"}), "Order", Default{"name"}));
    return record;
}

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(QueryRecord, ConvertsTextsAndFillsDefaults) {
    struct Case {
        Query query;
        Json expected;
    };
    // The second case shows that "+100" converts as an integer, "1e-3" as a number and "Yes" as
    // true. Repeated "names" gather into an array, and unknown parameters are dropped.
    const std::vector<Case> cases{
        {{{"path", "docs"}},
         {{"path", "docs"}, {"page", 1}, {"size", 20}, {"ratio", 0.5}, {"hidden", false}, {"names", Json::array()},
          {"order", "name"}}},
        {{{"path", "a"}, {"page", "3"}, {"size", "+100"}, {"ratio", "1e-3"}, {"hidden", "Yes"},
          {"names", "x"}, {"names", "y"}, {"order", "size"}, {"unknown", "dropped"}},
         {{"path", "a"}, {"page", 3}, {"size", 100}, {"ratio", 0.001}, {"hidden", true}, {"names", {"x", "y"}},
          {"order", "size"}}},
        // The last occurrence of a single-valued parameter wins.
        {{{"path", "a"}, {"path", "b"}, {"hidden", "0"}},
         {{"path", "b"}, {"page", 1}, {"size", 20}, {"ratio", 0.5}, {"hidden", false}, {"names", Json::array()},
          {"order", "name"}}},
    };
    for (const auto& c : cases) {
        // On failure the expected record is printed.
        EXPECT_EQ(validate_query(ListingQuery(), c.query), c.expected) << c.expected.dump();
    }
}

TEST(QueryRecord, ReportsEveryFailureWithItsLocation) {
    struct Case {
        Query query;
        std::vector<std::pair<std::string, Json>> expected;  // type, loc
    };
    // "1.5" is not an integer and "nan" is not a number. In the last case the conversion failure
    // for "page" comes before "missing" and the maximum on "size", so conversion is reported
    // before the record's rules.
    const std::vector<Case> cases{
        {{}, {{"missing", {"query", "path"}}}},
        {{{"path", ""}}, {{"string_too_short", {"query", "path"}}}},
        {{{"path", "a"}, {"page", "two"}}, {{"int_parsing", {"query", "page"}}}},
        {{{"path", "a"}, {"page", "1.5"}}, {{"int_parsing", {"query", "page"}}}},
        {{{"path", "a"}, {"page", "0"}}, {{"greater_than_equal", {"query", "page"}}}},
        {{{"path", "a"}, {"ratio", "nan"}}, {{"float_parsing", {"query", "ratio"}}}},
        {{{"path", "a"}, {"hidden", "maybe"}}, {{"bool_parsing", {"query", "hidden"}}}},
        {{{"path", "a"}, {"order", "date"}}, {{"literal_error", {"query", "order"}}}},
        {{{"page", "x"}, {"size", "1000"}},
         {{"int_parsing", {"query", "page"}}, {"missing", {"query", "path"}}, {"less_than_equal", {"query", "size"}}}},
    };
    for (const auto& c : cases) {
        try {
            validate_query(ListingQuery(), c.query);
            // Reached only if the query was accepted.
            ADD_FAILURE() << "accepted: " << c.expected.front().first;
        } catch (const ValidationError& error) {
            // The full detail is printed so that a count mismatch shows every issue.
            ASSERT_EQ(error.issues().size(), c.expected.size()) << error.detail().dump();
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(error.issues()[i].type, c.expected[i].first) << error.detail().dump();
                EXPECT_EQ(error.issues()[i].loc, c.expected[i].second) << error.detail().dump();
            }
        }
    }
}

TEST(QueryRecord, PipelineReportsQueryAndBodyTogetherAndDescribesParameters) {
    static const Record body = std::move(Record("Body", "").field("name", Type::string(), "Name"));
    Application app({"Test", "", "0.1"});
    app.add_group({"files", "/files", "files",
                   {{.method = "POST",
                     .path = "/list",
                     .operation = "list_files",
                     .request = &body,
                     .query = &ListingQuery(),
                     .handler = [](Request& request) -> HandlerResult { return request.query_record; }}}});

    Request bad;
    bad.method = "POST";
    bad.path = "/files/list";
    bad.query = {{"page", "x"}};
    bad.body = R"({"name": 1})";
    // The query fails on "page" and is missing "path", while the body has a number where "name"
    // needs a string. All three are reported in one 422, query issues before the body issue.
    Response refused = app.handle(bad);
    ASSERT_EQ(refused.status, 422);
    Json detail = json_io::parse(refused.body).at("detail");
    ASSERT_EQ(detail.size(), 3u) << detail.dump();
    EXPECT_EQ(detail[0]["loc"], Json({"query", "page"}));
    EXPECT_EQ(detail[1]["loc"], Json({"query", "path"}));
    EXPECT_EQ(detail[2]["loc"], Json({"body", "name"}));

    Request good = bad;
    good.query = {{"path", "docs"}, {"page", "2"}};
    good.body = R"({"name": "n"})";
    Response answered = app.handle(good);
    ASSERT_EQ(answered.status, 200) << answered.body;
    // The page arrives as the integer 2, not the text "2".
    EXPECT_EQ(json_io::parse(answered.body).at("page"), 2);

    Json operation = build_openapi(app, {}).at("paths").at("/files/list").at("post");
    // Each of the seven query fields becomes a parameter. "path" has no default and is required,
    // its title is derived as "Path", and its minLength rule moves into the schema.
    ASSERT_EQ(operation.at("parameters").size(), 7u);
    EXPECT_EQ(operation["parameters"][0], (Json{{"name", "path"},
                                                {"in", "query"},
                                                {"required", true},
                                                {"description", "Folder"},
                                                {"schema", {{"type", "string"}, {"title", "Path"}, {"minLength", 1}}}}));
    // A default value appears in the parameter's schema.
    EXPECT_EQ(operation["parameters"][1]["schema"]["default"], 1);
    // The operation declares the 422 answer that validation failures produce.
    EXPECT_TRUE(operation.at("responses").contains("422"));
}

// A field is described alike as a body property and as a query parameter (whose
// description sits beside its schema).
TEST(QueryRecord, ParameterSchemaIsTheBodyPropertySchema) {
    // "page" accepts null and defaults to it, while keeping its range rules.
    static const Record record = std::move(Record("Mixed", "")
            .field("names", Type::array_of(Type::string()), "Names", MinItems{1})
            .field("path", Type::string(), "Path", MinLength{1}, MaxLength{10})
            .field("page", Type::integer().or_null(), "Page", Default{nullptr}, Minimum{1}, Maximum{9}));
    std::vector<const Record*> referenced;
    // referenced collects the records the schema points to, and the same vector is passed on to
    // query_parameters.
    const Json properties = record.schema(referenced).at("properties");
    const Json parameters = query_parameters(record, referenced);
    ASSERT_EQ(parameters.size(), 3u);
    // The array rule minItems carries over to the parameter schema.
    EXPECT_EQ(parameters[0]["schema"]["minItems"], 1);
    for (const auto& parameter : parameters) {
        Json property = properties.at(parameter.at("name").get<std::string>());
        EXPECT_EQ(parameter.at("description"), property.at("description"));
        // Without the description, which a parameter keeps beside its schema, the property and the
        // parameter schema must be equal.
        property.erase("description");
        EXPECT_EQ(parameter.at("schema"), property) << parameter.dump();
    }
}

}  // namespace
}  // namespace tc::http
