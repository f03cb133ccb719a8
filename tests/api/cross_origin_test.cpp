// Cross-origin handling. With a token: any origin is echoed with credentials and
// X-Error-Code is exposed. Without one: only the server's own origin, and on a loopback
// listener only loopback host names, are served.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// With this token set, the server echoes any Origin instead of limiting it to its own.
constexpr const char* kCrossOriginToken = "cors-token-7781";
// A foreign origin: neither the server's host nor its port.
constexpr const char* kOrigin = "http://ui.example:5173";

struct CrossOriginTokenServer {
    static ServerOptions options() {
        // APP_HOST pins the listener to the IPv4 loopback address.
        return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kCrossOriginToken).with_env("APP_HOST", "127.0.0.1");
    }
};
using CrossOriginWithToken = SharedServerTest<CrossOriginTokenServer>;

// The origin must be echoed exactly rather than as a wildcard, because credentials are allowed.
void expect_cors_headers(const HttpResponse& r, const std::string& origin) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), origin);
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials").value_or(""), "true");
}

TEST_F(CrossOriginWithToken, AnswersCarryTheLayersHeaders) {
    const std::string bearer = std::string("Bearer ") + kCrossOriginToken;
    struct Case {
        HttpRequest request;
        int status;
    };
    // Besides successes, this covers a missing-token 401, an unknown-route 404 and a
    // malformed-body 422. Each must still carry the cross-origin headers and expose X-Error-Code,
    // so a page can read the error.
    const std::vector<Case> cases{
        {HttpRequest("GET", "/health").header("Origin", kOrigin), 200},
        {HttpRequest("GET", "/status").header("Origin", kOrigin).header("Authorization", bearer), 200},
        // An endpoint's HTTP error carries them too, so the page can read it.
        {HttpRequest("POST", "/api/auth").header("Origin", kOrigin).with_body("{}"), 401},
        {HttpRequest("GET", "/api/nothing").header("Origin", kOrigin), 404},
        {HttpRequest("POST", "/api/auth").header("Origin", kOrigin).header("Authorization", bearer).with_body("{bad"),
         422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.path);
        HttpResponse r = http(port(), c.request);
        EXPECT_EQ(r.status, c.status) << r.body;
        expect_cors_headers(r, kOrigin);
        EXPECT_NE(r.header("Access-Control-Expose-Headers").value_or("").find("X-Error-Code"), std::string::npos);
    }
    // Sends the 401 case again to check its authentication challenge.
    HttpResponse refused = http(port(), cases[2].request);
    EXPECT_EQ(refused.header("WWW-Authenticate").value_or(""), "Bearer");

    // Without an Origin there is nothing to allow.
    EXPECT_TRUE(http_get(port(), "/health").header_names_with_prefix("Access-Control-").empty());
}

TEST_F(CrossOriginWithToken, PreflightAnsweredByTheLayer) {
    HttpResponse r = http(port(), HttpRequest("OPTIONS", "/api/auth")
                                      .header("Origin", kOrigin)
                                      .header("Access-Control-Request-Method", "POST")
                                      .header("Access-Control-Request-Headers", "authorization,content-type"));
    EXPECT_EQ(r.status, 200);
    expect_cors_headers(r, kOrigin);
    EXPECT_NE(r.header("Access-Control-Allow-Methods").value_or("").find("POST"), std::string::npos);
    // The requested headers are echoed back verbatim, not replaced by a fixed list.
    EXPECT_EQ(r.header("Access-Control-Allow-Headers").value_or(""), "authorization,content-type");

    // Not a preflight without Origin: routing answers, and only GET is declared there.
    HttpResponse plain = http(port(), HttpRequest("OPTIONS", "/settings"));
    // An OPTIONS request without Origin is not a preflight, so routing answers it: 405, listing
    // only GET for this route.
    EXPECT_EQ(plain.status, 405);
    EXPECT_EQ(plain.header("Allow").value_or(""), "GET");
}

TEST_F(CrossOriginWithToken, AnyHostNameIsServed) {
    // With a token, the Host header is not checked.
    EXPECT_EQ(http_get(port(), "/health", {{"Host", "evil.example"}}).status, 200);
}

struct CrossOriginNoTokenServer {
    // Only the token is removed, so the server listens on its default address. own_host below
    // assumes the IPv4 loopback address.
    static ServerOptions options() { return ServerOptions().without_env("TARNWICK_CONSOLE_API_TOKEN"); }
};
using CrossOriginWithoutToken = SharedServerTest<CrossOriginNoTokenServer>;

TEST_F(CrossOriginWithoutToken, OnlyOwnOriginAndLoopbackHostsServed) {
    const std::string own_host = "127.0.0.1:" + std::to_string(port());
    struct Case {
        std::string name;
        HttpRequest request;
        int status;
    };
    // Origin must match the server's own host and port, under either http or https; another port
    // or "null" is refused. Host must be a loopback name: localhost with or without a port, any
    // 127.x address, or [::1]. A name that merely starts with localhost is refused.
    const std::vector<Case> cases{
        {"foreign origin", HttpRequest("GET", "/health").header("Origin", kOrigin), 403},
        {"foreign origin on a guarded endpoint",
         HttpRequest("POST", "/api/auth").header("Origin", kOrigin).with_body("{}"), 403},
        {"null origin", HttpRequest("GET", "/health").header("Origin", "null"), 403},
        {"same host, other port", HttpRequest("GET", "/health").header("Origin", "http://127.0.0.1:1"), 403},
        {"foreign preflight",
         HttpRequest("OPTIONS", "/api/auth").header("Origin", kOrigin).header("Access-Control-Request-Method", "POST"),
         403},
        {"own origin", HttpRequest("GET", "/health").header("Origin", "http://" + own_host), 200},
        {"own origin over https", HttpRequest("GET", "/health").header("Origin", "https://" + own_host), 200},
        {"own origin posting", HttpRequest("POST", "/api/auth").header("Origin", "http://" + own_host).with_body("{}"),
         200},
        {"foreign host", HttpRequest("GET", "/health").header("Host", "evil.example"), 403},
        {"foreign host with its own origin",
         HttpRequest("GET", "/health").header("Host", "evil.example").header("Origin", "http://evil.example"), 403},
        {"host prefixed by localhost", HttpRequest("GET", "/health").header("Host", "localhost.evil.example"), 403},
        {"localhost with port", HttpRequest("GET", "/health").header("Host", "localhost:" + std::to_string(port())),
         200},
        {"localhost", HttpRequest("GET", "/health").header("Host", "localhost"), 200},
        {"other loopback address", HttpRequest("GET", "/health").header("Host", "127.4.5.6:80"), 200},
        {"IPv6 loopback", HttpRequest("GET", "/health").header("Host", "[::1]:" + std::to_string(port())), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = http(port(), c.request);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Refused answers carry a string detail and no cross-origin headers, so a foreign page
        // cannot read them.
        if (c.status == 403) {
            EXPECT_TRUE(r.json().at("detail").is_string());
            EXPECT_TRUE(r.header_names_with_prefix("Access-Control-").empty());
        }
    }
}

}  // namespace
}  // namespace tc::api_test
