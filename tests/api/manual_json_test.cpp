// /api/manual-json-operation: queries, locations and writes by JSONPath against the real server.
#include <fstream>

#include <gtest/gtest.h>

#include "shared_server.hpp"
#include "../support/deep_value.hpp"

namespace tc::api_test {
namespace {

using tc::testing::deep_value;

// Starting configuration for this fixture's server. The tests below expect these values, such as
// [1,2] for "$.models.*.n" and the primary model that the set test reads back as the previous
// value.
struct JsonPathServer {
    static ServerOptions options() {
        // Tests that store large values reset them before they end (see the writes to "$" and
        // "$.many"), because the other tests compare their answers against exactly this document.
        return ServerOptions().with_home_file(".tarnwick/tarnwick.json",
                                              R"({"agents": {"defaults": {"model": {"primary": "vorqa/A"}}},
                                                  "models": {"m1": {"n": 1}, "m2": {"n": 2}},
                                                  "list": [{"x": 1}]})");
    }
};
class ManualJsonTest : public SharedServerTest<JsonPathServer> {
protected:
    // Adds the operation route and sends the body text unchanged, so tests can post empty or
    // malformed bodies to reach the 422 and 400 answers.
    static HttpResponse post(const std::string& path, const std::string& body) {
        return http_post_json(port(), "/api/manual-json-operation" + path, body);
    }
    // Built from the server's own directory and compared with the config_path field that /get and
    // /set answers carry.
    static std::string config_path() { return (server().tarnwick_dir() / "tarnwick.json").string(); }
};

// The most memory the process has held (VmHWM), in kB.
std::size_t peak_kb(pid_t pid) {
    // Reads the status file line by line. For a line such as "VmHWM:   51200 kB", substr(6) leaves
    // "   51200 kB", and stoul skips the spaces and stops at " kB", giving 51200.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    // Answers 0 when no VmHWM line was read, for instance when the status file could not be
    // opened.
    return 0;
}

// An expression that cannot be parsed, "$[?(", is answered here like one that matches nothing.
// /set refuses the same text with 400 in the errors table.
TEST_F(ManualJsonTest, QueriesAnswerEveryMatch) {
    struct Case {
        const char* expression;
        const char* message;
        const char* results;
    };
    const Case cases[] = {
        {"$.models.*.n", "Query found matches", "[1,2]"},
        {"$.channels", "Query did not find matches", "[]"},
        {"$[?(", "Query did not find matches", "[]"},
        {"$.models.m1", "Query found matches", R"([{"n":1}])"},
    };
    for (const auto& c : cases) {
        HttpResponse r = post("/get", Json{{"jsonpath", c.expression}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The expected names are in a fixed order, so this also pins the order in which keys_of
        // reports the response fields.
        EXPECT_EQ(keys_of(r.json()),
                  (std::vector<std::string>{"success", "message", "jsonpath", "results", "found", "config_path"}));
        EXPECT_EQ(r.json()["success"], true);
        EXPECT_EQ(r.json()["message"], c.message) << c.expression;
        EXPECT_EQ(r.json()["jsonpath"], c.expression);
        EXPECT_EQ(r.json()["results"].dump(), c.results) << c.expression;
        // found must agree with results: "[]" means false, so "$.channels" and "$[?(" expect false
        // and the other two cases expect true.
        EXPECT_EQ(r.json()["found"], std::string(c.results) != "[]");
        EXPECT_EQ(r.json()["config_path"], config_path());
    }
}

TEST_F(ManualJsonTest, RunawayQueriesAnswer413WithBoundedMemory) {
    // 100 levels of 1 KB, and 400 levels of 2 KB: every descendant query below selects the same
    // large subtrees over and over (unbounded: gigabytes of answer).
    ASSERT_EQ(post("/set", Json{{"jsonpath", "$.deep"}, {"value", deep_value(100, 1000)}}.dump()).status, 200);
    ASSERT_EQ(post("/set", Json{{"jsonpath", "$.long"}, {"value", deep_value(400, 2000)}}.dump()).status, 200);
    // Each "..*" matches every descendant, and chaining them matches the same deep subtrees many
    // times over. All three must be refused with 413 and the fixed detail.
    for (const char* expression : {"$.deep..*..*..*", "$.long..*", "$..*"}) {
        HttpResponse r = post("/get", Json{{"jsonpath", expression}}.dump());
        EXPECT_EQ(r.status, 413) << expression;
        EXPECT_EQ(r.json(), (Json{{"detail", "Result too large: narrow the expression"}})) << expression;
    }
    // Paths: a long name in each of 9,000 of them.
    Json wide = Json::object();
    // One member whose name is 2000 'n's, holding 9000 zeros. "$.wide..*" gives 9001 paths (the
    // array and each element), and each normalized path spells out the 2000-character name. That
    // is about 18 MB of paths while staying under the 10,000-path cap tested later, so this 413
    // comes from size, not count.
    wide[std::string(2000, 'n')] = std::vector<int>(9000, 0);
    ASSERT_EQ(post("/set", Json{{"jsonpath", "$.wide"}, {"value", wide}}.dump()).status, 200);
    HttpResponse paths = post("/locate", R"({"jsonpath": "$.wide..*"})");
    EXPECT_EQ(paths.status, 413);
    EXPECT_EQ(paths.json(), (Json{{"detail", "Result too large: narrow the expression"}}));
    // VmHWM is the peak over the process's whole life, so the 256 * 1024 kB (256 MiB) bound covers
    // the refused queries and everything before them. It is checked only when MEMORY_FIGURES_HOLD
    // is true.
    if (MEMORY_FIGURES_HOLD) {
        EXPECT_LT(peak_kb(server().pid()), std::size_t{256} * 1024);
    }
    // Ordinary queries over the same values still answer, a large one too, and so does the server.
    HttpResponse r = post("/get", R"({"jsonpath": "$.deep.next.next.pad"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["results"], Json::array({std::string(1000, 'x')}));
    // 400 levels of 2000 characters is roughly 800 KB, yet this single match is still answered
    // with 200, whole, as one result.
    HttpResponse large = post("/get", R"({"jsonpath": "$.long"})");
    ASSERT_EQ(large.status, 200);
    EXPECT_EQ(large.json()["results"], Json::array({deep_value(400, 2000)}));
    EXPECT_EQ(http_get(port(), "/health").status, 200);
    // Replaces the whole document with the starting object, dropping $.deep, $.long and $.wide.
    // Writing "$" accepts only an object, as the errors table checks.
    ASSERT_EQ(post("/set", R"({"jsonpath": "$", "value": {"agents": {"defaults": {"model": {"primary": "vorqa/A"}}},
                                "models": {"m1": {"n": 1}, "m2": {"n": 2}}, "list": [{"x": 1}]}})").status, 200);
}

TEST_F(ManualJsonTest, LocateAnswersValidityAndNormalizedPaths) {
    struct Case {
        const char* expression;
        // A syntax error is still a 200 answer, carrying valid false, the parser's message and a
        // position.
        Json answer;  // after success
    };
    // Positions count characters from 0. In "$.0" the '0' is at 2, and "$.list[?(" has 9
    // characters, so 9 is the end of the text, where a filter was expected. "[*]" on an object
    // selects its members in order, giving the m1 path before the m2 path, written with quoted
    // bracket names.
    const Case cases[] = {
        {"$.models[*].n", {{"message", "Expression is valid"}, {"valid", true}, {"error", nullptr},
                           {"position", nullptr}, {"paths", {"$['models']['m1']['n']", "$['models']['m2']['n']"}},
                           {"truncated", false}}},
        {"$.channels", {{"message", "Expression is valid"}, {"valid", true}, {"error", nullptr},
                        {"position", nullptr}, {"paths", Json::array()}, {"truncated", false}}},
        {"$.list[?(", {{"message", "Invalid JSONPath expression"}, {"valid", false},
                       {"error", "unexpected end, expected a filter expression"}, {"position", 9},
                       {"paths", Json::array()}, {"truncated", false}}},
        {"$.0", {{"message", "Invalid JSONPath expression"}, {"valid", false},
                 {"error", "expected a member name or '*' after '.'"}, {"position", 2},
                 {"paths", Json::array()}, {"truncated", false}}},
    };
    for (const auto& c : cases) {
        HttpResponse r = post("/locate", Json{{"jsonpath", c.expression}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        Json expected = {{"success", true}};
        // update merges the case's fields into the object that already holds success, so every
        // expected answer starts with success true. The keys_of check below fixes the field order.
        expected.update(c.answer);
        EXPECT_EQ(r.json(), expected) << c.expression;
        EXPECT_EQ(keys_of(r.json()), (std::vector<std::string>{"success", "message", "valid", "error", "position",
                                                               "paths", "truncated"}));
    }

    // At most 10,000 paths, and whether there were more.
    ASSERT_EQ(post("/set", Json{{"jsonpath", "$.many"}, {"value", std::vector<int>(10'001, 0)}}.dump()).status, 200);
    HttpResponse many = post("/locate", R"({"jsonpath": "$.many[*]"})");
    ASSERT_EQ(many.status, 200);
    // The first 10,000 paths are kept, indexes 0 to 9999, and truncated reports that one was left
    // out.
    EXPECT_EQ(many.json()["paths"].size(), 10'000u);
    EXPECT_EQ(many.json()["paths"].back(), "$['many'][9999]");
    EXPECT_EQ(many.json()["truncated"], true);
    // "$.many[1:]" selects indexes 1 to 10,000, exactly 10,000 paths, so truncated is false. It is
    // set only when matches exceed the cap, not when they reach it.
    EXPECT_EQ(post("/locate", R"({"jsonpath": "$.many[1:]"})").json()["truncated"], false);
    // Shrinks the value back so later answers do not carry ten thousand elements.
    ASSERT_EQ(post("/set", R"({"jsonpath": "$.many", "value": 0})").status, 200);
}

TEST_F(ManualJsonTest, SetWritesTheFileAndAnswersThePreviousValue) {
    // previous_value is the value held before the write, here the primary model from the fixture's
    // starting file.
    HttpResponse r = post("/set", R"({"jsonpath": "$.agents.defaults.model.primary", "value": "vorqa/B"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "Value set successfully"},
                              {"jsonpath", "$.agents.defaults.model.primary"},
                              {"previous_value", "vorqa/A"},
                              {"new_value", "vorqa/B"},
                              {"backup_created", true},
                              {"config_path", config_path()}}));
    // The same value again writes a location: still a success.
    EXPECT_EQ(post("/set", R"({"jsonpath": "$.agents.defaults.model.primary", "value": "vorqa/B"})").status, 200);
    // A new member under new containers, and null as a value; quoted names are names.
    ASSERT_EQ(post("/set", R"({"jsonpath": "$.gateway.auth.mode", "value": null})").status, 200);
    // The quoted name 'a.b' is one member, so the file gets a top-level "a.b" object holding c and
    // no member named "b".
    ASSERT_EQ(post("/set", R"({"jsonpath": "$['a.b'].c", "value": 2})").status, 200);
    // Parses the file on disk, so the checks below cover what was written, not only what was
    // answered.
    const Json file = json_io::parse(read_file(config_path()));
    EXPECT_EQ(file["agents"]["defaults"]["model"]["primary"], "vorqa/B");
    // The absent gateway and auth objects were created on the way to mode, and null was stored as
    // a value rather than refused.
    EXPECT_EQ(file["gateway"], Json::parse(R"({"auth": {"mode": null}})"));
    EXPECT_EQ(file["a.b"], Json::parse(R"({"c": 2})"));
    EXPECT_FALSE(file.contains("b"));
    // Queries read the new containers at once.
    EXPECT_EQ(post("/get", R"({"jsonpath": "$.gateway.auth"})").json()["results"], Json::parse(R"([{"mode": null}])"));
}

// No body reaches a location: an index under the absent member a, a wildcard under which b.c is
// absent, creation turned off, and an index applied to the object m1. In the errors table, a large
// index into the existing array "list" is a 400 instead.
TEST_F(ManualJsonTest, SetThatWritesNowhereAnswers404AndLeavesTheFileAlone) {
    const char* bodies[] = {
        R"({"jsonpath": "$.a[0].b", "value": 1})",
        R"({"jsonpath": "$.models.*.b.c", "value": 1})",
        R"({"jsonpath": "$.x.y", "value": 1, "create_path": false})",
        R"({"jsonpath": "$.models.m1[123456].b", "value": 1})",
    };
    for (const char* body : bodies) {
        // A snapshot per body, so each refused write is checked on its own.
        const std::string before = read_file(config_path());
        HttpResponse r = post("/set", body);
        EXPECT_EQ(r.status, 404) << body;
        // The detail quotes the expression as sent, e.g. "No value matches $.x.y; nothing was
        // written".
        const std::string expression = Json::parse(body)["jsonpath"];
        EXPECT_EQ(r.json(), (Json{{"detail", "No value matches " + expression + "; nothing was written"}}));
        // Byte-for-byte equal: a 404 leaves the file untouched.
        EXPECT_EQ(read_file(config_path()), before) << body;
    }
    // Not even in memory: the containers path creation made are gone with the rest.
    EXPECT_EQ(post("/get", R"({"jsonpath": "$.a"})").json()["found"], false);
    EXPECT_EQ(post("/get", R"({"jsonpath": "$.models.m1.b"})").json()["found"], false);
}

TEST_F(ManualJsonTest, RollbackRightAfterASetBringsBackTheStateBeforeIt) {
    const std::string before = read_file(config_path());
    // The starting value here is 1, so the restored state can be told apart from the written 7.
    ASSERT_EQ(post("/set", R"({"jsonpath": "$.models.m1.n", "value": 7})").status, 200);
    ASSERT_NE(read_file(config_path()), before);

    // "{}" is sent because an empty body is refused with 422, as the last line checks.
    HttpResponse r = post("/rollback", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(r.json()), (std::vector<std::string>{"success", "message", "backup_path", "config_path",
                                                           "restored_from_backup"}));
    EXPECT_EQ(r.json()["message"], "Configuration rolled back to previous git backup commit");
    // Only the presence of '@' in backup_path is checked, nothing else of its form.
    EXPECT_TRUE(r.json()["backup_path"].get<std::string>().find('@') != std::string::npos) << r.body;
    EXPECT_EQ(r.json()["restored_from_backup"], true);
    // The file comes back byte-for-byte as it was before the set.
    EXPECT_EQ(read_file(config_path()), before);
    // Queries see the restored state at once.
    EXPECT_EQ(post("/get", R"({"jsonpath": "$.models.m1.n"})").json()["results"], Json::parse("[1]"));
    // An empty body is refused like every request record.
    EXPECT_EQ(post("/rollback", "").status, 422);
}

// Whitespace-only expressions reach the handler and get 400. An empty string, a missing field or a
// missing value fails request validation with 422.
TEST_F(ManualJsonTest, ErrorsTable) {
    std::string too_deep = "[]";
    // "[]" is one array, and 509 wraps make it 510 arrays deep. Under the root, agents and
    // defaults that is 3 + 510 = 513 levels, one more than the 512 the detail names.
    for (int i = 0; i < 509; ++i) too_deep = "[" + too_deep + "]";
    struct Case {
        const char* path;
        std::string body;
        int status;
        // Left empty for a 422, whose body is a validation list rather than a single detail.
        const char* detail;  // "" for a 422 list
    };
    // "$[?(" has 4 characters, so position 4 is its end. Index 123456 on the existing array "list"
    // is above the 10,000 an index may be created up to.
    const Case cases[] = {
        {"/get", R"({"jsonpath": "  "})", 400, "JSONPath expression cannot be empty"},
        {"/set", R"({"jsonpath": " \t", "value": 1})", 400, "JSONPath expression cannot be empty"},
        {"/locate", R"({"jsonpath": "\n"})", 400, "JSONPath expression cannot be empty"},
        {"/set", R"({"jsonpath": "$[?(", "value": 1})", 400,
         "Invalid JSONPath expression: unexpected end, expected a filter expression at position 4"},
        {"/set", R"({"jsonpath": "$.list[123456].b", "value": 1})", 400,
         "Array index too large to create: more than 10000"},
        {"/set", R"({"jsonpath": "$", "value": [1]})", 400, "The whole configuration can only be replaced by an object"},
        {"/set", R"({"jsonpath": "$", "value": "text"})", 400,
         "The whole configuration can only be replaced by an object"},
        {"/set", R"({"jsonpath": "$.agents.defaults.deep", "value": )" + too_deep + "}", 400,
         "The configuration would be nested deeper than 512 levels"},
        {"/get", R"({"jsonpath": ""})", 422, ""},
        {"/locate", R"({"jsonpath": ""})", 422, ""},
        {"/locate", R"({})", 422, ""},
        {"/set", R"({"jsonpath": "$.a"})", 422, ""},
    };
    const std::string before = read_file(config_path());
    for (const auto& c : cases) {
        HttpResponse r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // A non-empty detail compares the whole body; an empty one skips the comparison.
        if (*c.detail) {
            EXPECT_EQ(r.json(), (Json{{"detail", c.detail}})) << c.body;
        }
    }
    // One snapshot taken before the loop: no refused request may have written anything.
    EXPECT_EQ(read_file(config_path()), before);
}

// Carried both by the server's environment and by the authorized request below.
constexpr const char* kManualJsonToken = "Manual-Json-Token";

struct GuardedJsonPathServer {
    // The same starting file as JsonPathServer, plus the token in the environment, which makes
    // this route require it.
    static ServerOptions options() { return JsonPathServer::options().with_env("TARNWICK_CONSOLE_API_TOKEN", kManualJsonToken); }
};
using ManualJsonGuardTest = SharedServerTest<GuardedJsonPathServer>;

TEST_F(ManualJsonGuardTest, LocateNeedsTheTokenAndIsDescribedByItsRecords) {
    const std::string body = R"({"jsonpath": "$.models.m1"})";
    // Without an Authorization header the route answers 401.
    EXPECT_EQ(http_post_json(port(), "/api/manual-json-operation/locate", body).status, 401);
    HttpResponse r = http_post_json(port(), "/api/manual-json-operation/locate", body,
                                    {{"Authorization", std::string("Bearer ") + kManualJsonToken}});
    ASSERT_EQ(r.status, 200) << r.body;
    // With the token the query runs as usual: one normalized path for the m1 object.
    EXPECT_EQ(r.json()["paths"], Json::array({"$['models']['m1']"}));

    // The published document must name locate's request and response records and the statuses each
    // route can answer.
    const Json doc = http_get(port(), "/openapi.json").json();
    const Json& locate = doc.at("paths").at("/api/manual-json-operation/locate").at("post");
    EXPECT_EQ(locate.at("operationId"), "jsonpath_locate");
    EXPECT_EQ(locate.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/JsonPathLocateRequest");
    EXPECT_EQ(locate.at("responses").at("200").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/JsonPathLocateResponse");
    // Only the presence of these status entries is checked, not their contents.
    for (const char* status : {"400", "401", "413"}) EXPECT_TRUE(locate.at("responses").contains(status)) << status;
    const Json& set = doc.at("paths").at("/api/manual-json-operation/set").at("post");
    for (const char* status : {"400", "401", "404", "409", "413", "500"}) {
        EXPECT_TRUE(set.at("responses").contains(status)) << status;
    }
    // The listed properties must come in the same order as the fields of a locate answer checked
    // in LocateAnswersValidityAndNormalizedPaths.
    const Json& record = doc.at("components").at("schemas").at("JsonPathLocateResponse").at("properties");
    std::vector<std::string> fields;
    for (const auto& [name, field] : record.items()) fields.push_back(name);
    EXPECT_EQ(fields, (std::vector<std::string>{"success", "message", "valid", "error", "position", "paths",
                                                "truncated"}));
}

}  // namespace
}  // namespace tc::api_test
