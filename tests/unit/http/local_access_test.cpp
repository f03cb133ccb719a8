// The policy of a server without an API token: known host names and same-origin pages only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "http/access/local_access.hpp"
#include "utils/logging.hpp"

namespace tc::http {
namespace {

// Host names compare without regard to case and with any port dropped; "localhost", its subdomains
// and any 127.x.x.x address count as loopback. IPv6 counts only in brackets.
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
    // A failing case is labelled with its host.
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// Origin and Host must agree on host and port, with case ignored; either http or https passes. A
// missing port, a trailing slash, "null" or an empty value makes them differ.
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
    // A failing case is labelled as "origin / host".
    for (const auto& c : cases) EXPECT_EQ(is_same_origin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

TEST(LocalAccess, HostRulesByListener) {
    // The first list holds this machine's own names and the second the names listed by the
    // operator, as the case comments below show.
    const HostRules rules{{"box", "box.lan.example"}, {"console.example.com"}};
    struct Case {
        const char* host;
        bool on_loopback;  // allowed on a loopback listener
        bool elsewhere;    // allowed on any other listener
    };
    // A loopback listener accepts only loopback names and operator-listed names. Any other
    // listener also accepts address literals and this machine's own names, including a name with a
    // trailing dot. A name that merely starts with an allowed name is refused either way.
    const Case cases[] = {
        {"localhost:8000", true, true},
        {"app.localhost", true, true},
        {"127.0.0.1:8000", true, true},
        {"[::1]:8000", true, true},
        {"192.168.1.5:8000", false, true},  // an address literal cannot be rebound
        {"[fe80::1]:8000", false, true},
        {"BOX:8000", false, true},           // this machine's own names
        {"box.lan.example.", false, true},
        {"Console.Example.COM:8443", true, true},  // listed by the operator
        {"evil.example:8000", false, false},       // a rebound DNS name
        {"box.evil.example", false, false},
        {"localhost.evil.example", false, false},
        {"127.0.0.1.evil.example", false, false},
        {"example.com", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Every host is checked against both kinds of listener with the same rules.
        EXPECT_EQ(is_host_allowed(c.host, true, rules), c.on_loopback) << c.host;
        EXPECT_EQ(is_host_allowed(c.host, false, rules), c.elsewhere) << c.host;
    }
}

TEST(LocalAccess, HostListsAndOwnNames) {
    // Entries are lowercased and lose their port, brackets and trailing dot. Empty entries and
    // repeats are dropped, and first-seen order is kept, so "foo.lan." and "foo.lan" give one
    // entry.
    EXPECT_THAT(parse_host_list(" Console.Example.com:8443 , ,foo.lan., [::1]:80, foo.lan,"),
                ::testing::ElementsAre("console.example.com", "foo.lan", "::1"));
    EXPECT_THAT(parse_host_list(""), ::testing::IsEmpty());

    const std::string hosts_file = ::testing::TempDir() + "/local_access_hosts";
    // Only lines that name "box" add names; a commented line does not, nor does the trailing "#
    // the machine". Matching ignores case, so "Box.Lan.Example" comes back lowercased.
    std::ofstream(hosts_file) << "127.0.0.1\tlocalhost\n"
                                 "# 10.0.0.9 box.commented.example box\n"
                                 "127.0.1.1\tBox.Lan.Example  box   # the machine\n"
                                 "10.0.0.7 other.lan.example other\n";
    EXPECT_THAT(own_host_names("box", hosts_file), ::testing::ElementsAre("box", "box.lan.example"));
    // An unreadable hosts file still leaves the host name itself.
    EXPECT_THAT(own_host_names("box", "/nonexistent/hosts"), ::testing::ElementsAre("box"));
    // An empty host name gives no names at all, even with a readable hosts file.
    EXPECT_THAT(own_host_names("", hosts_file), ::testing::IsEmpty());
}

// Builds a GET request; a nullptr host or origin leaves that header out.
Request request_with(bool on_loopback, const char* host, const char* origin) {
    Request request;
    request.method = "GET";
    request.listening_on_loopback = on_loopback;
    if (host != nullptr) request.headers.add("Host", host);
    if (origin != nullptr) request.headers.add("Origin", origin);
    return request;
}

TEST(LocalAccess, Gate) {
    struct Case {
        bool on_loopback;
        const char* host;    // nullptr: no Host header
        const char* origin;  // nullptr: no Origin header
        const char* detail;  // nullptr: passes
    };
    const char* host_refused = "Host not allowed";
    const char* origin_refused = "Cross-origin requests are refused while no API token is configured";
    // The Host check comes first: "evil.com" with a matching origin is still refused for its host.
    // With no Host header the host check passes, but any Origin then fails the same-origin test.
    const Case cases[] = {
        {true, "localhost:8000", nullptr, nullptr},
        {true, "127.0.0.1:8000", "http://127.0.0.1:8000", nullptr},
        {true, nullptr, nullptr, nullptr},
        {true, "evil.com:8000", nullptr, host_refused},
        {true, "evil.com:8000", "http://evil.com:8000", host_refused},
        {true, "localhost:8000", "http://evil.com", origin_refused},
        {true, nullptr, "http://localhost:8000", origin_refused},
        {false, "evil.com:8000", "http://evil.com:8000", host_refused},  // DNS rebinding on 0.0.0.0
        {false, "192.168.1.2:8000", "http://192.168.1.2:8000", nullptr},
        {false, "server.lan:8000", "http://server.lan:8000", nullptr},  // listed
        {false, "192.168.1.2:8000", "http://other.lan", origin_refused},
    };
    // The gate gets no own names, and "server.lan" is listed by the operator.
    Gate gate = local_access_gate(HostRules{{}, {"server.lan"}});
    for (const auto& c : cases) {
        // An empty optional means the request passes.
        auto refusal = gate(request_with(c.on_loopback, c.host, c.origin));
        const std::string what = std::string(c.host ? c.host : "-").append(" ").append(c.origin ? c.origin : "-");
        if (c.detail == nullptr) {
            EXPECT_FALSE(refusal) << what;
        } else {
            ASSERT_TRUE(refusal) << what;
            EXPECT_EQ(refusal->status, 403) << what;
            // The refusal detail is read from the JSON body.
            EXPECT_EQ(json_io::parse(refusal->body)["detail"], c.detail) << what;
        }
    }
}

TEST(LocalAccess, RefusalsOfAFloodAreLoggedOnceAndCut) {
    std::ostringstream captured;
    log::redirect_output_for_testing(&captured);
    Gate gate = local_access_gate(HostRules{});
    // A host of 8008 characters, far longer than anything that should reach the log.
    const std::string long_host = std::string(8000, 'h') + ".example";
    // Fifty refusals share one cause, so only the first may be logged.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(gate(request_with(false, long_host.c_str(), nullptr)));
    EXPECT_TRUE(gate(request_with(false, "127.0.0.1", "http://page.example")));  // another cause
    log::redirect_output_for_testing(nullptr);

    std::vector<std::string> lines;
    std::istringstream text(captured.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // One line per cause (a stall of over a second mid-loop could add one more).
    ASSERT_GE(lines.size(), 2u);
    // A third line is tolerated, for the case noted in the comment above.
    EXPECT_LE(lines.size(), 3u);
    // The logged host is cut to its first 200 characters and followed by "...".
    EXPECT_THAT(lines.front(), ::testing::HasSubstr("Refused request for host " + std::string(200, 'h') + "...:"));
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("Refused cross-origin request from http://page.example"));
    // Every log line stays short even though the host is 8000 characters long.
    for (const auto& line : lines) EXPECT_LT(line.size(), 500u);
}

}  // namespace
}  // namespace tc::http
