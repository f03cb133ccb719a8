// The bearer-token check of /status and /api/...: credential forms, its place before body
// validation, the open routes, and the token set to the empty text or not at all.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// The token mixes upper and lower case, so the all-lower and all-upper cases below really differ
// from it.
constexpr const char* kBearerToken = "Tok-3f9a-Secret";

// Starts a shared server with the token set and APP_HOST set to 127.0.0.1.
struct BearerTokenServer {
    static ServerOptions options() {
        return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kBearerToken).with_env("APP_HOST", "127.0.0.1");
    }
};
using BearerTokenTest = SharedServerTest<BearerTokenServer>;

// pass is a 200 with success true. required and invalid are both 401 and differ only in detail.
// invalid_json is the 422 that comes from body parsing.
enum class Outcome { pass, required, invalid, invalid_json };

// For /status this sends a GET with no body. For /api/auth it sends a POST with the body, and the
// default "{}" passes that route's validation, so only the credential decides the outcome.
HttpResponse guarded_request(std::uint16_t port, bool status_endpoint, const std::optional<std::string>& authorization,
                             const std::string& body = "{}") {
    HttpRequest request(status_endpoint ? "GET" : "POST", status_endpoint ? "/status" : "/api/auth");
    if (!status_endpoint) request.json_body(body);
    if (authorization) request.header("Authorization", *authorization);
    return http(port, request);
}

// Both kinds of 401 must carry WWW-Authenticate: Bearer, and a missing header reads as "" and
// fails. For a 422, only the type of the first detail entry is checked.
void expect_outcome(const HttpResponse& r, Outcome outcome) {
    switch (outcome) {
        case Outcome::pass:
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.json().at("success"), true);
            break;
        case Outcome::required:
        case Outcome::invalid:
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(
                r.json(),
                (Json{{"detail", outcome == Outcome::required ? "Bearer token required" : "Invalid bearer token"}}));
            EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Bearer");
            break;
        case Outcome::invalid_json:
            EXPECT_EQ(r.status, 422) << r.body;
            EXPECT_EQ(r.json().at("detail").at(0).at("type"), "json_invalid");
            break;
    }
}

// The scheme word is matched without regard to case, while the token must match exactly. No token
// after the scheme, another scheme, or no scheme at all gives "required", not "invalid".
TEST_F(BearerTokenTest, CredentialForms) {
    const std::string token = kBearerToken;
    struct Case {
        std::optional<std::string> authorization;
        Outcome outcome;
    };
    const std::vector<Case> cases{
        {std::nullopt, Outcome::required},
        {"Bearer " + token, Outcome::pass},
        {"bearer " + token, Outcome::pass},
        {"BEARER " + token, Outcome::pass},
        {"Basic eHl6", Outcome::required},
        {"Basic " + token, Outcome::required},
        {"Bearer", Outcome::required},
        {"Bearer ", Outcome::required},
        {"Token " + token, Outcome::required},
        {token, Outcome::required},
        {"Bearer tok-3f9a-secret", Outcome::invalid},
        {"Bearer TOK-3F9A-SECRET", Outcome::invalid},
        {"Bearer " + token + "x", Outcome::invalid},
        {"Bearer " + token.substr(0, token.size() - 1), Outcome::invalid},
        {"Bearer  " + token, Outcome::invalid},  // the token part starts after the first blank
    };
    // Every case runs against both guarded endpoints, so GET /status and POST /api/auth must give
    // the same verdict.
    for (const auto& c : cases) {
        for (bool status_endpoint : {false, true}) {
            SCOPED_TRACE((status_endpoint ? "GET /status, " : "POST /api/auth, ") +
                         c.authorization.value_or("(no header)"));
            expect_outcome(guarded_request(port(), status_endpoint, c.authorization), c.outcome);
        }
    }
}

// The token is checked before the body's fields, but a body that is not JSON at all is
// refused first.
TEST_F(BearerTokenTest, OrderOfTokenCheckAndBodyValidation) {
    const std::string right = std::string("Bearer ") + kBearerToken;
    struct Case {
        std::optional<std::string> authorization;
        std::string body;
        Outcome outcome;
    };
    // A body that is valid JSON but has a mistyped field still gets the token's 401 first. Text
    // that is not JSON gets 422 whatever the credential: none, wrong or right.
    const std::vector<Case> cases{
        {"Bearer wrong", R"({"api_key": 5})", Outcome::invalid},
        {std::nullopt, R"({"api_key": 5})", Outcome::required},
        {"Bearer wrong", "{not json", Outcome::invalid_json},
        {std::nullopt, "{not json", Outcome::invalid_json},
        {right, "{not json", Outcome::invalid_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("(no header)") + " with " + c.body);
        expect_outcome(guarded_request(port(), false, c.authorization, c.body), c.outcome);
    }
    // With the right token, the same mistyped body reaches field validation and fails with
    // string_type. This shows the 401s above came from the token check running first.
    HttpResponse typed = guarded_request(port(), false, right, R"({"api_key": 5})");
    EXPECT_EQ(typed.status, 422);
    EXPECT_EQ(typed.json().at("detail").at(0).at("type"), "string_type");
}

// These routes answer 200 with no credential at all, and an unknown /api path gets 404 rather than
// 401.
TEST_F(BearerTokenTest, OpenRoutesNeedNoToken) {
    for (const char* path : {"/health", "/", "/settings", "/openapi.json", "/docs"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(http_get(port(), path).status, 200);
    }
    // Refusals of the catch-all are not token errors either.
    EXPECT_EQ(http_get(port(), "/api/nothing-here").status, 404);
    // With a token configured, /status reports auth_enabled as true.
    EXPECT_EQ(
        http_get(port(), "/status", {{"Authorization", std::string("Bearer ") + kBearerToken}}).json().at("auth_enabled"),
        true);
}

// Set to the empty text, the token turns authentication on and no credential can match.
struct BearerEmptyTokenServer {
    static ServerOptions options() {
        return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", "").with_env("APP_HOST", "127.0.0.1");
    }
};
using EmptyTokenTest = SharedServerTest<BearerEmptyTokenServer>;

TEST_F(EmptyTokenTest, GuardedEndpointsAlwaysRefuse) {
    struct Case {
        std::optional<std::string> authorization;
        Outcome outcome;
    };
    // "Bearer" and "Bearer " (no token part) still count as "required", while any token part
    // counts as "invalid". No credential passes, even though the configured value is empty.
    const std::vector<Case> cases{
        {std::nullopt, Outcome::required},
        {"Bearer", Outcome::required},
        {"Bearer ", Outcome::required},
        {"Bearer x", Outcome::invalid},
    };
    for (const auto& c : cases) {
        for (bool status_endpoint : {false, true}) {
            SCOPED_TRACE((status_endpoint ? "GET /status, " : "POST /api/auth, ") +
                         c.authorization.value_or("(no header)"));
            expect_outcome(guarded_request(port(), status_endpoint, c.authorization), c.outcome);
        }
    }
    // Open routes stay open while the guarded ones refuse everything.
    EXPECT_EQ(http_get(port(), "/health").status, 200);
    EXPECT_EQ(http_get(port(), "/").status, 200);
}

struct BearerNoTokenServer {
    static ServerOptions options() { return ServerOptions().without_env("TARNWICK_CONSOLE_API_TOKEN"); }
};
using NoTokenTest = SharedServerTest<BearerNoTokenServer>;

// With the variable absent, every header passes on both endpoints, including a Basic credential
// and an arbitrary bearer token.
TEST_F(NoTokenTest, GuardedEndpointsAnswerWithoutCredential) {
    for (const auto& authorization :
         std::vector<std::optional<std::string>>{std::nullopt, "Bearer anything", "Basic eHl6"}) {
        for (bool status_endpoint : {false, true}) {
            SCOPED_TRACE((status_endpoint ? "GET /status, " : "POST /api/auth, ") +
                         authorization.value_or("(no header)"));
            expect_outcome(guarded_request(port(), status_endpoint, authorization), Outcome::pass);
        }
    }
    // With the variable absent, /status reports auth_enabled as false.
    EXPECT_EQ(http_get(port(), "/status").json().at("auth_enabled"), false);
}

}  // namespace
}  // namespace tc::api_test
