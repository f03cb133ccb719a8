// The IP allow-list: parsing IP_WHITELIST and the verdict for a client address.
#include <gtest/gtest.h>

#include "utils/ip_whitelist.hpp"

namespace tc {
namespace {

TEST(IpWhitelist, InstalledOnlyForANonBlankValue) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {" \t\n", false}, {",", true}, {" , ", true}, {"10.0.0.5", true},
    };
    for (const auto& [value, installed] : cases) {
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
        EXPECT_EQ(list.check(address), verdict) << address.value_or("<none>");
    }

    IpWhitelist everyone = IpWhitelist::prepare(" , ");
    EXPECT_EQ(everyone.check("10.9.9.9"), V::admitted);
    EXPECT_EQ(everyone.check(std::nullopt), V::admitted);
}

}  // namespace
}  // namespace tc
