// The IP allow-list: its decision at start (log lines), admission of listed peers, and the
// refusal of others before anything else, cross-origin headers included.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// The spaces around entries and commas show that entries are trimmed before they are matched.
struct Listed {
    static ServerOptions options() { return ServerOptions().with_env("IP_WHITELIST", " 127.0.0.1 , 10.0.0.5 "); }
};
using IpWhitelistListed = SharedServerTest<Listed>;

TEST_F(IpWhitelistListed, ListedPeerPasses) {
    EXPECT_TRUE(server().wait_for_log("IP whitelist middleware added to app"));
    EXPECT_TRUE(server().wait_for_log("IP whitelist enabled: 10.0.0.5, 127.0.0.1"));
    EXPECT_EQ(http_get(port(), "/health").status, 200);
    EXPECT_EQ(http_get(port(), "/status").status, 200);
    EXPECT_EQ(http_post_json(port(), "/api/auth", "{}").status, 200);
}

struct NotListed {
    static ServerOptions options() { return ServerOptions().with_env("IP_WHITELIST", "10.0.0.6"); }
};
using IpWhitelistNotListed = SharedServerTest<NotListed>;

TEST_F(IpWhitelistNotListed, EveryRequestRefusedWithoutCrossOriginHeaders) {
    // Covers plain pages, a cross-origin request, a preflight and a WebSocket upgrade; each must
    // get the same 403 body and no Access-Control- field, which shows refusal happens before
    // cross-origin or upgrade handling.
    const std::vector<HttpRequest> requests{
        HttpRequest("GET", "/health"),
        HttpRequest("GET", "/docs"),
        HttpRequest("GET", "/openapi.json"),
        HttpRequest("GET", "/"),
        HttpRequest("GET", "/health").header("Origin", "http://elsewhere.example"),
        HttpRequest("OPTIONS", "/api/auth")
            .header("Origin", "http://elsewhere.example")
            .header("Access-Control-Request-Method", "POST")
            .header("Access-Control-Request-Headers", "authorization"),
        HttpRequest("POST", "/api/auth").with_body("{}"),
        HttpRequest("GET", "/api/terminal/ws")
            .header("Upgrade", "websocket")
            .header("Connection", "Upgrade")
            .header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")
            .header("Sec-WebSocket-Version", "13"),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.method + " " + request.path);
        // The upgrade request already names Connection, so http adds no close request for it; the
        // 403 still has to arrive in full.
        HttpResponse r = http(port(), request);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, R"({"detail":"Access denied: IP address not allowed","error":"ip_not_whitelisted"})");
        EXPECT_TRUE(r.header_names_with_prefix("Access-Control-").empty());
    }
    EXPECT_TRUE(server().wait_for_log("Access denied for IP: 127.0.0.1 (not in whitelist)"));
}

struct Blank {
    // A value of only whitespace counts as not configured, so no layer is added at all.
    static ServerOptions options() { return ServerOptions().with_env("IP_WHITELIST", "   "); }
};
using IpWhitelistBlank = SharedServerTest<Blank>;

TEST_F(IpWhitelistBlank, NoLayerInstalled) {
    EXPECT_TRUE(server().wait_for_log("IP whitelist not configured, skipping middleware"));
    EXPECT_EQ(server().log().find("IP whitelist middleware added to app"), std::string::npos);
    EXPECT_EQ(http_get(port(), "/health").status, 200);
}

struct OnlyCommas {
    // Commas with nothing between them leave no entries: the layer is still added but admits every
    // peer.
    static ServerOptions options() { return ServerOptions().with_env("IP_WHITELIST", " , ,"); }
};
using IpWhitelistOnlyCommas = SharedServerTest<OnlyCommas>;

TEST_F(IpWhitelistOnlyCommas, LayerAdmitsEveryone) {
    EXPECT_TRUE(server().wait_for_log("IP whitelist middleware added to app"));
    EXPECT_TRUE(server().wait_for_log("IP_WHITELIST set but empty, allowing all IPs"));
    EXPECT_EQ(http_get(port(), "/health").status, 200);
    EXPECT_EQ(http_get(port(), "/status").status, 200);
}

}  // namespace
}  // namespace tc::api_test
