// The published API description and its page.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// Default options: no token, home files or provider URLs are needed to read the description.
struct OpenApiServer {
    static ServerOptions options() { return ServerOptions(); }
};
using OpenApiTest = SharedServerTest<OpenApiServer>;

// Walks content, application/json and schema with at, which throws when a step is missing, so a
// missing part fails the test.
Json schema_of(const Json& content_holder) { return content_holder.at("content").at("application/json").at("schema"); }

// Builds the reference object the description uses for a named component schema.
Json ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

TEST_F(OpenApiTest, DocumentHeaderAndAuthOperation) {
    HttpResponse r = http_get(port(), "/openapi.json");
    ASSERT_EQ(r.status, 200);
    // A starts-with test, so a charset parameter after the media type is allowed.
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("application/json", 0), 0u);
    Json doc = r.json();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info"), (Json{{"title", "Tarnwick Configuration API"},
                                    {"description", "API for managing Tarnwick configuration"},
                                    {"version", "1.0.0"}}));

    const Json& auth = doc.at("paths").at("/api/auth").at("post");
    EXPECT_EQ(auth.at("tags"), Json::array({"auth"}));
    EXPECT_EQ(auth.at("operationId"), "validate_auth");
    EXPECT_EQ(schema_of(auth.at("requestBody")), ref("AuthRequest"));
    EXPECT_EQ(auth.at("requestBody").at("required"), true);
    const Json& responses = auth.at("responses");
    EXPECT_EQ(schema_of(responses.at("200")), ref("AuthResponse"));
    EXPECT_EQ(schema_of(responses.at("401")), ref("ErrorResponse"));
    EXPECT_EQ(schema_of(responses.at("422")), ref("HTTPValidationError"));
    // The path describes exactly one method.
    EXPECT_EQ(doc.at("paths").at("/api/auth").size(), 1u);  // POST only

    const Json& status = doc.at("paths").at("/status").at("get");
    EXPECT_EQ(schema_of(status.at("responses").at("200")), ref("ConfigStatusResponse"));
    EXPECT_EQ(schema_of(status.at("responses").at("401")), ref("ErrorResponse"));
    // With no body and no parameters, the status route lists no validation error.
    EXPECT_FALSE(status.at("responses").contains("422"));  // no body, no parameters
    EXPECT_TRUE(doc.at("paths").contains("/health"));

    // Internal routes are not described.
    for (const char* hidden : {"/openapi.json", "/docs", "/{full_path}", "/static/{path}"}) {
        // These serving and catch-all routes exist but must be left out of the description.
        EXPECT_FALSE(doc.at("paths").contains(hidden)) << hidden;
    }
}

TEST_F(OpenApiTest, RecordSchemas) {
    Json schemas = http_get(port(), "/openapi.json").json().at("components").at("schemas");

    const Json& auth_response = schemas.at("AuthResponse");
    EXPECT_EQ(auth_response.at("description"), "Authentication response model");
    const Json& properties = auth_response.at("properties");
    // Exactly these four properties, in the order keys_of lists them.
    EXPECT_EQ(keys_of(properties), (std::vector<std::string>{"success", "message", "valid", "auth_enabled"}));
    const std::vector<std::pair<std::string, std::string>> descriptions{
        {"success", "Whether the operation was successful"},
        {"message", "Response message"},
        {"valid", "Whether the API key is valid"},
        {"auth_enabled", "Whether authentication is enabled"},
    };
    for (const auto& [field, description] : descriptions) {
        EXPECT_EQ(properties.at(field).at("description"), description) << field;
    }
    EXPECT_EQ(properties.at("success").at("default"), true);

    EXPECT_EQ(schemas.at("AuthRequest").at("properties").at("api_key").at("description"), "API key to validate");
    // With no required list, api_key is optional in the request schema.
    EXPECT_FALSE(schemas.at("AuthRequest").contains("required"));

    const Json& error = schemas.at("ErrorResponse");
    EXPECT_EQ(keys_of(error.at("properties")),
              (std::vector<std::string>{"success", "message", "error_code", "details"}));
    // Unlike AuthResponse, where success defaults to true, the error record defaults it to false.
    EXPECT_EQ(error.at("properties").at("success").at("default"), false);

    const Json& status = schemas.at("ConfigStatusResponse").at("properties");
    EXPECT_EQ(status.at("total_models").at("description"), "Total number of models in config");
    EXPECT_EQ(status.at("system_resources").at("$ref"), "#/components/schemas/SystemResourcesStatus");
    EXPECT_TRUE(schemas.contains("MemoryResourceStatus"));
    EXPECT_TRUE(schemas.contains("HTTPValidationError"));

    // The channel settings records are described though no route names them: the web
    // interface builds its channel forms from them.
    const Json& telegram = schemas.at("TelegramChannelConfig");
    // Only botToken is required; dmPolicy is present with a null default.
    EXPECT_EQ(telegram.at("required"), Json::array({"botToken"}));
    EXPECT_EQ(telegram.at("properties").at("dmPolicy").at("default"), nullptr);
    EXPECT_EQ(keys_of(schemas.at("FeishuChannelConfig").at("properties")),
              (std::vector<std::string>{"enabled", "platform", "appId", "appSecret", "domain", "groupPolicy", "renderMode"}));
    EXPECT_TRUE(schemas.contains("DingTalkChannelConfig"));
}

TEST_F(OpenApiTest, DocsPageIsHtml) {
    HttpResponse r = http_get(port(), "/docs");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
    EXPECT_NE(r.body.find("<html"), std::string::npos);
    EXPECT_NE(r.body.find("/openapi.json"), std::string::npos);
    EXPECT_NE(r.body.find("Tarnwick Configuration API"), std::string::npos);
    // The page's own subpaths belong to it, not to the catch-all.
    HttpResponse asset = http_get(port(), "/docs/no-such-asset.js");
    EXPECT_EQ(asset.status, 404);
    EXPECT_EQ(asset.json(), (Json{{"detail", "Not Found"}}));
}

}  // namespace
}  // namespace tc::api_test
