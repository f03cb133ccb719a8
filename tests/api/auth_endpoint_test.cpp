// POST /api/auth: a provider key offered by the web interface, compared with the one the
// store holds (server settings first, then the gateway configuration).
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// Builds the server settings file text with key_json pasted in unquoted, so a string key must
// bring its own quotes (R"("srv-key-111")"). The other members are fixed.
std::string server_config_with_key(const std::string& key_json) {
    return R"({"api_key": )" + key_json +
           R"(, "default_model": null, "fallback_models": [], "last_backup_path": null, "config_version": "1.0.0"})";
}

// Builds a gateway configuration whose only provider, vorqa, has key_json as its apiKey, pasted in
// unquoted the same way.
std::string gateway_config_with_key(const std::string& key_json) {
    return R"({"models": {"providers": {"vorqa": {"apiKey": )" + key_json + R"(, "models": []}}}})";
}

// The exact body /api/auth returns. success is true even when valid is false, so a refused key is
// told apart by valid and message, never by the status.
Json answer(const std::string& message, bool valid, bool auth_enabled) {
    return Json{{"success", true}, {"message", message}, {"valid", valid}, {"auth_enabled", auth_enabled}};
}

// Each case posts its body and compares both the whole answer and the member order that keys_of
// reports. A non-200 status makes ASSERT_EQ return from this helper, so the cases after it are not
// tried. SCOPED_TRACE labels every failure with the body that caused it.
void check_answers(std::uint16_t port, const std::vector<std::pair<std::string, Json>>& cases) {
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        HttpResponse r = http_post_json(port, "/api/auth", body);
        ASSERT_EQ(r.status, 200) << r.body;
        Json got = r.json();
        EXPECT_EQ(got, expected);
        EXPECT_EQ(keys_of(got), (std::vector<std::string>{"success", "message", "valid", "auth_enabled"}));
    }
}

// The server settings' key wins over the gateway's.
struct ServerKey {
    // Both files carry a different non-empty key. In the cases below, gw-key-222 is refused, which
    // shows the gateway key is not consulted here.
    static ServerOptions options() {
        return ServerOptions()
            .with_home_file(".tarnwick/server-config.json", server_config_with_key(R"("srv-key-111")"))
            .with_home_file(".tarnwick/tarnwick.json", gateway_config_with_key(R"("gw-key-222")"));
    }
};
using AuthWithServerKey = SharedServerTest<ServerKey>;

// A missing or null api_key gives "required", but the empty string gives "invalid". Matching is
// exact: a change of case or a trailing blank fails.
TEST_F(AuthWithServerKey, ComparesWithTheServerSettingsKey) {
    check_answers(port(), {
                              {"{}", answer("API key required", false, true)},
                              {R"({"api_key": null})", answer("API key required", false, true)},
                              {R"({"api_key": ""})", answer("API key invalid", false, true)},
                              {R"({"api_key": "srv-key-111"})", answer("API key valid", true, true)},
                              {R"({"api_key": "SRV-KEY-111"})", answer("API key invalid", false, true)},
                              {R"({"api_key": "srv-key-111 "})", answer("API key invalid", false, true)},
                              {R"({"api_key": "gw-key-222"})", answer("API key invalid", false, true)},
                          });
}

// An empty key in the server settings hands over to the gateway's key.
struct GatewayKey {
    // The server settings key is the empty string, so the gateway's key is the one compared.
    static ServerOptions options() {
        return ServerOptions()
            .with_home_file(".tarnwick/server-config.json", server_config_with_key(R"("")"))
            .with_home_file(".tarnwick/tarnwick.json", gateway_config_with_key(R"("gw-key-222")"));
    }
};
using AuthWithGatewayKey = SharedServerTest<GatewayKey>;

// Even with the key taken from the gateway, an offered empty string is still "invalid" and not
// "required".
TEST_F(AuthWithGatewayKey, ComparesWithTheGatewayKey) {
    check_answers(port(), {
                              {"{}", answer("API key required", false, true)},
                              {R"({"api_key": "gw-key-222"})", answer("API key valid", true, true)},
                              {R"({"api_key": ""})", answer("API key invalid", false, true)},
                          });
}

struct NoKey {
    static ServerOptions options() {
        return ServerOptions()
            .with_home_file(".tarnwick/server-config.json", server_config_with_key(R"("")"))
            .with_home_file(".tarnwick/tarnwick.json", gateway_config_with_key(R"("")"));
    }
};
using AuthWithoutKey = SharedServerTest<NoKey>;

// With both keys empty, auth_enabled is false and every body is granted, including one with no
// api_key. The check below reads the gateway file back byte for byte.
TEST_F(AuthWithoutKey, AccessGrantedWhateverIsOffered) {
    const Json granted = answer("Authentication not enabled, access granted", true, false);
    check_answers(port(), {{"{}", granted}, {R"({"api_key": ""})", granted}, {R"({"api_key": "x"})", granted}});
    // Asking changes nothing on disk.
    EXPECT_EQ(read_file(server().tarnwick_dir() / "tarnwick.json"), gateway_config_with_key(R"("")"));
}

struct NoFiles {
    static ServerOptions options() { return ServerOptions(); }
};
using AuthWithoutFiles = SharedServerTest<NoFiles>;

// Both files are absent here, and the answer is the same as with both keys empty.
TEST_F(AuthWithoutFiles, AccessGrantedWithoutAnyConfiguration) {
    check_answers(port(), {{"{}", answer("Authentication not enabled, access granted", true, false)}});
}

}  // namespace
}  // namespace tc::api_test
