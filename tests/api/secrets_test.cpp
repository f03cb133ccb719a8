// The bearer token and the provider keys never reach the log, whatever requests arrive.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// Distinct values so that the log can be searched for each one separately.
constexpr const char* kSecretsToken = "tok-SECRET-51c0ffee";
constexpr const char* kServerKey = "sk-SERVER-SECRET-9f8e7d";
constexpr const char* kGatewayKey = "sk-GATEWAY-SECRET-1a2b3c";

// The token comes from the environment, the server key from server-config.json, the gateway key
// from a provider entry in tarnwick.json.
struct ServerWithSecrets {
    static ServerOptions options() {
        return ServerOptions()
            .with_env("TARNWICK_CONSOLE_API_TOKEN", kSecretsToken)
            .with_env("APP_HOST", "127.0.0.1")
            .with_home_file(".tarnwick/server-config.json",
                            std::string(R"({"api_key": ")") + kServerKey +
                                R"(", "default_model": null, "fallback_models": [], "last_backup_path": null,)"
                                R"( "config_version": "1.0.0"})")
            .with_home_file(
                ".tarnwick/tarnwick.json",
                std::string(R"({"models": {"providers": {"vorqa": {"apiKey": ")") + kGatewayKey + R"("}}}})");
    }
};
using SecretsTest = SharedServerTest<ServerWithSecrets>;

TEST_F(SecretsTest, LogCarriesNoTokenOrKey) {
    const std::string right = std::string("Bearer ") + kSecretsToken;
    // Wrong token by one extra character, the wrong scheme, the right token, each key in an auth
    // body, a key in a body that is not JSON, the token inside a path with a key as bearer, and
    // the gateway key in a static path.
    const std::vector<HttpRequest> requests{
        HttpRequest("GET", "/status").header("Authorization", std::string("Bearer ") + kSecretsToken + "x"),
        HttpRequest("GET", "/status").header("Authorization", std::string("Basic ") + kSecretsToken),
        HttpRequest("GET", "/status").header("Authorization", right),
        HttpRequest("POST", "/api/auth")
            .header("Authorization", right)
            .with_body(std::string(R"({"api_key": ")") + kServerKey + "\"}"),
        HttpRequest("POST", "/api/auth")
            .header("Authorization", right)
            .with_body(std::string(R"({"api_key": ")") + kGatewayKey + "\"}"),
        HttpRequest("POST", "/api/auth")
            .header("Authorization", right)
            .with_body(std::string(R"({"api_key": )") + kServerKey + "}"),  // not JSON
        HttpRequest("POST", std::string("/api/") + kSecretsToken)
            .header("Authorization", std::string("Bearer ") + kServerKey)
            .with_body("{}"),
        HttpRequest("GET", std::string("/static/") + kGatewayKey),
    };
    // Answers are ignored: only what reaches the log matters.
    for (const auto& request : requests) http(port(), request);
    // requests[3] is sent again to show that the right token and server key are accepted, so the
    // secrets did pass through the request handling.
    HttpResponse valid = http(port(), requests[3]);
    EXPECT_EQ(valid.json().at("valid"), true);

    // The start-up backup committed the file holding the gateway key; git output must not leak it.
    EXPECT_EQ(server().stop(), 0);
    const std::string log = server().log();
    // A non-empty log keeps the search below from passing when nothing was captured.
    EXPECT_FALSE(log.empty());
    for (const char* secret : {kSecretsToken, kServerKey, kGatewayKey}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
}

}  // namespace
}  // namespace tc::api_test
