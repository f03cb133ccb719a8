// The policy of a server without an API token: loopback host names and same-origin pages only.
#include <gtest/gtest.h>

#include "http/local_access.hpp"

namespace tc::http {
namespace {

TEST(LocalAccess, LoopbackHostNames) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},
        {"LOCALHOST:80", true},
        {"app.localhost:8000", true},
        {"127.0.0.1", true},
        {"127.0.0.5:9", true},
        {"[::1]:8000", true},
        {"[::1]", true},
        // A bare IPv6 address is not a valid Host value; refusing it is the safe reading.
        {"::1", false},
        {"[::1", false},
        {"0.0.0.0:8000", false},
        {"10.0.0.1", false},
        {"192.168.1.2:8000", false},
        {"evil.com", false},
        {"localhost.evil.com", false},
        {"127.0.0.1.evil.com", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(LocalAccess, SameOrigin) {
    struct Case {
        const char* origin;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {"http://localhost:8000", "localhost:8000", true},
        {"https://localhost:8000", "localhost:8000", true},
        {"HTTP://LocalHost:8000", "localhost:8000", true},
        {"http://127.0.0.1:8000", "127.0.0.1:8000", true},
        {"http://localhost:8001", "localhost:8000", false},
        {"http://localhost", "localhost:8000", false},
        {"http://localhost:8000/", "localhost:8000", false},
        {"http://evil.com", "localhost:8000", false},
        {"null", "localhost:8000", false},
        {"http://", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_same_origin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

TEST(LocalAccess, Gate) {
    struct Case {
        bool on_loopback;
        const char* host;    // nullptr: no Host header
        const char* origin;  // nullptr: no Origin header
        int status;          // 0: passes
    };
    const Case cases[] = {
        {true, "localhost:8000", nullptr, 0},
        {true, "127.0.0.1:8000", "http://127.0.0.1:8000", 0},
        {true, nullptr, nullptr, 0},
        {true, "evil.com:8000", nullptr, 403},  // a rebound DNS name
        {true, "evil.com:8000", "http://evil.com:8000", 403},
        {true, "localhost:8000", "http://evil.com", 403},
        {true, nullptr, "http://localhost:8000", 403},
        {false, "evil.com:8000", nullptr, 0},
        {false, "server.lan:8000", "http://server.lan:8000", 0},
        {false, "server.lan:8000", "http://other.lan", 403},
    };
    Gate gate = local_access_gate();
    for (const auto& c : cases) {
        Request request;
        request.method = "GET";
        request.listening_on_loopback = c.on_loopback;
        if (c.host != nullptr) request.headers.add("Host", c.host);
        if (c.origin != nullptr) request.headers.add("Origin", c.origin);
        auto refusal = gate(request);
        const std::string what = std::string(c.host ? c.host : "-").append(" ").append(c.origin ? c.origin : "-");
        if (c.status == 0) {
            EXPECT_FALSE(refusal) << what;
        } else {
            ASSERT_TRUE(refusal) << what;
            EXPECT_EQ(refusal->status, c.status) << what;
            EXPECT_TRUE(json_io::parse(refusal->body)["detail"].is_string()) << what;
        }
    }
}

}  // namespace
}  // namespace tc::http
