// Same-origin decisions for pages served over https: the scheme's default port may be
// written or left out on either side, and a TLS listener's pages are https only.
#include <gtest/gtest.h>

#include "http/access/host_rules.hpp"

namespace tc::http {
namespace {

TEST(TlsOrigin, DefaultPortsAndTheListenersScheme) {
    struct Case {
        const char* origin;
        const char* host;
        const char* scheme;  // the listener's: "https", or "" for a plain one
        bool same;
    };
    const Case cases[] = {
        {"https://console.example", "console.example", "https", true},
        {"https://console.example", "console.example:443", "https", true},
        {"https://console.example:443", "console.example", "https", true},
        {"https://console.example:8443", "console.example:8443", "https", true},
        {"https://console.example", "console.example:8443", "https", false},
        {"https://console.example:8443", "console.example", "https", false},
        {"http://console.example:8443", "console.example:8443", "https", false},
        {"https://[::1]:8443", "[::1]:8443", "https", true},
        {"https://[::1]", "[::1]:443", "https", true},
        {"http://console.example", "console.example:80", "", true},
        {"http://console.example", "console.example:443", "", false},
        {"https://console.example", "console.example:80", "", false},
        {"https://console.example:8000", "console.example:8000", "", true},
        {"ftp://console.example", "console.example", "", false},
        {"https://", "console.example", "https", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_same_origin(c.origin, c.host, c.scheme), c.same) << c.origin << " / " << c.host << " / " << c.scheme;
    }
}

}  // namespace
}  // namespace tc::http
