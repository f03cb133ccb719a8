// /api/manual-json-operation: queries and writes by JSONPath against the real server.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

struct JsonPathServer {
    static ServerOptions options() {
        return ServerOptions().with_home_file(".tarnwick/tarnwick.json",
                                              R"({"agents": {"defaults": {"model": {"primary": "vorqa/A"}}},
                                                  "models": {"m1": {"n": 1}, "m2": {"n": 2}}})");
    }
};
class ManualJsonTest : public SharedServerTest<JsonPathServer> {
protected:
    static HttpResponse post(const std::string& path, const std::string& body) {
        return http_post_json(port(), "/api/manual-json-operation" + path, body);
    }
    static std::string config_path() { return (server().tarnwick_dir() / "tarnwick.json").string(); }
};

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
    };
    for (const auto& c : cases) {
        HttpResponse r = post("/get", Json{{"jsonpath", c.expression}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(keys_of(r.json()),
                  (std::vector<std::string>{"success", "message", "jsonpath", "results", "found", "config_path"}));
        EXPECT_EQ(r.json()["message"], c.message) << c.expression;
        EXPECT_EQ(r.json()["jsonpath"], c.expression);
        EXPECT_EQ(r.json()["results"].dump(), c.results) << c.expression;
        EXPECT_EQ(r.json()["found"], std::string(c.results) != "[]");
        EXPECT_EQ(r.json()["config_path"], config_path());
    }
}

TEST_F(ManualJsonTest, SetWritesTheFileAndAnswersThePreviousValue) {
    HttpResponse r = post("/set", R"({"jsonpath": "$.agents.defaults.model.primary", "value": "vorqa/B"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "Value set successfully"},
                              {"jsonpath", "$.agents.defaults.model.primary"},
                              {"previous_value", "vorqa/A"},
                              {"new_value", "vorqa/B"},
                              {"backup_created", true},
                              {"config_path", config_path()}}));
    // A new member under new containers, and null as a value.
    ASSERT_EQ(post("/set", R"({"jsonpath": "$.gateway.auth.mode", "value": null})").status, 200);
    const Json file = json_io::parse(read_file(config_path()));
    EXPECT_EQ(file["agents"]["defaults"]["model"]["primary"], "vorqa/B");
    EXPECT_EQ(file["gateway"], Json::parse(R"({"auth": {"mode": null}})"));
    EXPECT_EQ(post("/get", R"({"jsonpath": "$.gateway.auth"})").json()["results"], Json::parse(R"([{"mode": null}])"));
}

TEST_F(ManualJsonTest, RollbackRightAfterASetBringsBackTheStateBeforeIt) {
    const std::string before = read_file(config_path());
    ASSERT_EQ(post("/set", R"({"jsonpath": "$.models.m1.n", "value": 7})").status, 200);
    ASSERT_NE(read_file(config_path()), before);

    HttpResponse r = post("/rollback", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(r.json()), (std::vector<std::string>{"success", "message", "backup_path", "config_path",
                                                           "restored_from_backup"}));
    EXPECT_EQ(r.json()["message"], "Configuration rolled back to previous git backup commit");
    EXPECT_TRUE(r.json()["backup_path"].get<std::string>().find('@') != std::string::npos) << r.body;
    EXPECT_EQ(r.json()["restored_from_backup"], true);
    EXPECT_EQ(read_file(config_path()), before);
    // Queries see the restored state at once.
    EXPECT_EQ(post("/get", R"({"jsonpath": "$.models.m1.n"})").json()["results"], Json::parse("[1]"));
    // An empty body is refused like every request record.
    EXPECT_EQ(post("/rollback", "").status, 422);
}

TEST_F(ManualJsonTest, ErrorsTable) {
    struct Case {
        const char* path;
        const char* body;
        int status;
        const char* detail;  // "" for a 422 list
    };
    const Case cases[] = {
        {"/get", R"({"jsonpath": "  "})", 400, "JSONPath expression cannot be empty"},
        {"/set", R"({"jsonpath": " \t", "value": 1})", 400, "JSONPath expression cannot be empty"},
        {"/set", R"({"jsonpath": "$[?(", "value": 1})", 500, "Failed to set value at JSONPath"},
        {"/set", R"({"jsonpath": "$.a[123456].b", "value": 1})", 500, "Failed to set value at JSONPath"},
        {"/get", R"({"jsonpath": ""})", 422, ""},
        {"/set", R"({"jsonpath": "$.a"})", 422, ""},
    };
    for (const auto& c : cases) {
        HttpResponse r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (*c.detail) {
            EXPECT_EQ(r.json()["detail"], c.detail) << c.body;
        }
    }
}

}  // namespace
}  // namespace tc::api_test
