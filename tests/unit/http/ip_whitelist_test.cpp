// The IP allow-list: parsing IP_WHITELIST and the verdict for a client address.
#include <gtest/gtest.h>

#include <sstream>

#include "http/access/ip_whitelist.hpp"
#include "utils/logging.hpp"

namespace tc::http {
namespace {

// Installation depends only on whether the value holds a non-blank character: "," and " , " count
// as set and install a gate, although prepare() turns them into an empty list that admits
// everyone.
TEST(IpWhitelist, InstalledOnlyForANonBlankValue) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {" \t\n", false}, {",", true}, {" , ", true}, {"10.0.0.5", true},
    };
    for (const auto& [value, installed] : cases) {
        // A failing case is labelled with its value, and an unset value prints as "<unset>".
        EXPECT_EQ(IpWhitelist::setup_ip_whitelist(value), installed) << value.value_or("<unset>");
    }
}

TEST(IpWhitelist, PrepareTrimsAndDropsEmptyEntries) {
    const std::pair<const char*, std::set<std::string>> cases[] = {
        {" 127.0.0.1 , 10.0.0.5 ", {"10.0.0.5", "127.0.0.1"}},
        {"10.0.0.5,,10.0.0.5,", {"10.0.0.5"}},
        {"\t1.2.3.4\n", {"1.2.3.4"}},
        {"::1, fe80::1", {"::1", "fe80::1"}},
        {"a b", {"a b"}},  // inner blanks belong to the entry
        {" , ,, ", {}},
        {",", {}},
        {"", {}},
    };
    for (const auto& [value, entries] : cases) {
        IpWhitelist list = IpWhitelist::prepare(value);
        EXPECT_EQ(list.entries(), entries) << value;
        // A value with no usable entry admits everyone, rather than refusing everyone.
        EXPECT_EQ(list.admits_everyone(), entries.empty()) << value;
    }
}

TEST(IpWhitelist, VerdictByExactText) {
    using V = IpWhitelist::Verdict;
    IpWhitelist list = IpWhitelist::prepare("127.0.0.1, 10.0.0.5");
    const std::pair<std::optional<std::string>, V> cases[] = {
        {"127.0.0.1", V::admitted},
        {"10.0.0.5", V::admitted},
        {"10.0.0.6", V::not_listed},
        {"::ffff:127.0.0.1", V::not_listed},  // no normalisation between IPv4 and IPv6 forms
        {"::1", V::not_listed},
        {"127.000.000.001", V::not_listed},
        {"", V::not_listed},
        {std::nullopt, V::unknown_ip},
    };
    for (const auto& [address, verdict] : cases) {
        // An absent address gives unknown_ip, while an empty string is just an unlisted text and
        // gives not_listed.
        EXPECT_EQ(list.check(address), verdict) << address.value_or("<none>");
    }

    IpWhitelist everyone = IpWhitelist::prepare(" , ");
    EXPECT_EQ(everyone.check("10.9.9.9"), V::admitted);
    // A list with no entries admits even a request whose address is unknown.
    EXPECT_EQ(everyone.check(std::nullopt), V::admitted);
}

TEST(IpWhitelistGate, RefusesWithTheSpecifiedBodiesAndLogsOnceAPerCause) {
    // No gate is built when the variable is unset or blank, so the caller installs nothing.
    EXPECT_FALSE(ip_whitelist_gate(std::nullopt));
    EXPECT_FALSE(ip_whitelist_gate(" "));
    auto gate = ip_whitelist_gate("10.0.0.5");
    ASSERT_TRUE(gate);
    std::ostringstream captured;
    log::redirect_output_for_testing(&captured);
    Request request;
    request.peer_address = "10.0.0.5";
    // An empty optional means the request passes.
    EXPECT_FALSE((*gate)(request));
    for (int i = 0; i < 20; ++i) {
        request.peer_address = "10.0.0." + std::to_string(100 + i);
        auto refusal = (*gate)(request);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, 403);
        EXPECT_EQ(refusal->body, R"({"detail":"Access denied: IP address not allowed","error":"ip_not_whitelisted"})");
    }
    // Dropping the peer address switches to the second cause, unknown_ip.
    request.peer_address.reset();
    for (int i = 0; i < 20; ++i) {
        auto refusal = (*gate)(request);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->body, R"({"detail":"Access denied: unable to determine client IP","error":"unknown_ip"})");
    }
    log::redirect_output_for_testing(nullptr);
    const std::string text = captured.str();
    // The first refusal of each cause is logged with its specified text; a flood adds nothing.
    EXPECT_NE(text.find("[ip_whitelist] Access denied for IP: 10.0.0.100 (not in whitelist)\n"), std::string::npos) << text;
    // An unknown client logs two lines, this one and the next.
    EXPECT_NE(text.find("[ip_whitelist] Request has no client information\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[ip_whitelist] Access denied: unable to determine client IP\n"), std::string::npos) << text;
    // The second refusal of the same cause adds no log line.
    EXPECT_EQ(text.find("10.0.0.101"), std::string::npos) << text;
}

}  // namespace
}  // namespace tc::http
