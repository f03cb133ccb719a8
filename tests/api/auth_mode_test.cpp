// GET /api/auth/mode: whether the console token is required, answered to anyone, so the web
// interface learns it without a refused request.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// Every server must answer 200 with exactly these three members, in this order, and the fixed
// message. Only token_required differs between the servers below.
void expect_mode(const HttpResponse& r, bool token_required) {
    EXPECT_EQ(r.status, 200) << r.body;
    Json body = r.json();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"success", "message", "token_required"}));
    EXPECT_EQ(body.at("success"), true);
    EXPECT_EQ(body.at("message"), "Access mode retrieved successfully");
    EXPECT_EQ(body.at("token_required"), token_required);
}

struct AuthModeTokenServer {
    static ServerOptions options() { return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", "mode-token-1"); }
};
using AuthModeWithToken = SharedServerTest<AuthModeTokenServer>;

// No header, the right token, a wrong token and a Basic credential all get the same 200 answer, so
// this route skips the bearer check entirely.
TEST_F(AuthModeWithToken, AnsweredWithAnyCredentialOrNone) {
    for (const auto& authorization : std::vector<std::optional<std::string>>{
             std::nullopt, "Bearer mode-token-1", "Bearer wrong", "Basic eHl6"}) {
        SCOPED_TRACE(authorization.value_or("(no header)"));
        Headers headers;
        if (authorization) headers.emplace_back("Authorization", *authorization);
        expect_mode(http_get(port(), "/api/auth/mode", headers), true);
    }
    // The rest of the group stays guarded, and the mode takes GET only.
    EXPECT_EQ(http_post_json(port(), "/api/auth", "{}").status, 401);
    // Sent without a credential, this POST gets 405 and not 401. The wrong method is therefore
    // refused without the token check answering first.
    EXPECT_EQ(http(port(), HttpRequest("POST", "/api/auth/mode").with_body("")).status, 405);
}

// The published OpenAPI record must list this operation with no security member, which marks it as
// open, and point its 200 answer at AuthModeResponse, whose three properties match the live body.
TEST_F(AuthModeWithToken, DescribedWithItsRecord) {
    Json doc = http_get(port(), "/openapi.json").json();
    const Json& operation = doc.at("paths").at("/api/auth/mode").at("get");
    EXPECT_EQ(operation.at("tags"), Json::array({"auth"}));
    EXPECT_EQ(operation.at("operationId"), "get_auth_mode");
    EXPECT_FALSE(operation.contains("security"));
    EXPECT_EQ(operation.at("responses").at("200").at("content").at("application/json").at("schema").at("$ref"),
              "#/components/schemas/AuthModeResponse");
    const Json& properties = doc.at("components").at("schemas").at("AuthModeResponse").at("properties");
    EXPECT_EQ(keys_of(properties), (std::vector<std::string>{"success", "message", "token_required"}));
}

// The variable is present but empty. This differs from the server below, where the variable is
// removed.
struct AuthModeEmptyTokenServer {
    static ServerOptions options() { return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", ""); }
};
using AuthModeWithEmptyToken = SharedServerTest<AuthModeEmptyTokenServer>;

// Set to the empty text, the token is still required (and nothing can match it).
TEST_F(AuthModeWithEmptyToken, Required) { expect_mode(http_get(port(), "/api/auth/mode"), true); }

struct AuthModeNoTokenServer {
    static ServerOptions options() { return ServerOptions().without_env("TARNWICK_CONSOLE_API_TOKEN"); }
};
using AuthModeWithoutToken = SharedServerTest<AuthModeNoTokenServer>;

// Only a server started with the variable absent reports token_required as false.
TEST_F(AuthModeWithoutToken, NotRequired) { expect_mode(http_get(port(), "/api/auth/mode"), false); }

}  // namespace
}  // namespace tc::api_test
