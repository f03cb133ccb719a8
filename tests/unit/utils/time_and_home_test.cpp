/*
 * Tests the timestamp helpers and the home-directory helpers under controlled environment
 * variables. ScopedEnv sets or unsets a variable for a block and restores the old state at the
 * end, calling tzset each time so changes to TZ reach local-time conversion. The timestamp tests
 * pin TZ and check the ISO and compact local forms. The home tests compare against the user
 * database entry when HOME is empty or unset, check tilde expansion, and check that env_value
 * tells an empty value from an unset one.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "utils/home.hpp"
#include "utils/timestamp.hpp"

namespace tc {
namespace {

using namespace std::chrono;

// Sets an environment variable for the test's duration and restores it afterwards.
class ScopedEnv {
public:
    // A null value means unset. The old value is copied into old_ before the change, because
    // getenv's pointer may not stay valid after setenv.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        ::tzset();
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
        ::tzset();
    }

private:
    // Only the pointer is stored, so the name must outlive the ScopedEnv; every call below passes
    // a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Builds a UTC time point from a calendar day plus hours, minutes, seconds and optional
// microseconds.
system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, microseconds us = {}) {
    return system_clock::time_point(day) + h + m + s + us;
}

TEST(Timestamp, LocalIsoFormWithAndWithoutMicroseconds) {
    ScopedEnv tz("TZ", "UTC");
    const sys_days day = year{2025} / March / 1;
    EXPECT_EQ(iso_local_timestamp(at(day, 14h, 5min, 9s, 120400us)), "2025-03-01T14:05:09.120400");
    EXPECT_EQ(iso_local_timestamp(at(day, 14h, 5min, 9s, 7us)), "2025-03-01T14:05:09.000007");
    // With zero microseconds the fraction is left out entirely rather than printed as .000000.
    EXPECT_EQ(iso_local_timestamp(at(day, 14h, 5min, 9s)), "2025-03-01T14:05:09");
    // 999 ns is below one microsecond, so it is dropped and the result equals the whole-second
    // form.
    EXPECT_EQ(iso_local_timestamp(at(day, 14h, 5min, 9s) + nanoseconds(999)), "2025-03-01T14:05:09");
    // The compact form never carries a fraction: 999999 µs still prints as 040509.
    EXPECT_EQ(compact_local_timestamp(at(day, 4h, 5min, 9s, 999999us)), "20250301T040509");
}

TEST(Timestamp, UsesTheLocalTimeZone) {
    // In POSIX TZ notation the sign is inverted, so "-2" means two hours ahead of UTC. Worked
    // case: 23:30 on 31 December UTC is 01:30 on 1 January locally, crossing into the next year.
    ScopedEnv tz("TZ", "XYZ-2");  // two hours east of UTC
    const sys_days day = year{2024} / December / 31;
    EXPECT_EQ(iso_local_timestamp(at(day, 23h, 30min, 0s)), "2025-01-01T01:30:00");
    EXPECT_EQ(compact_local_timestamp(at(day, 23h, 30min, 0s)), "20250101T013000");
}

std::string database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_dir : "";
}

TEST(Home, HomeVariableElseUserDatabase) {
    {
        ScopedEnv home("HOME", "/srv/operator");
        EXPECT_EQ(home_directory(), "/srv/operator");
    }
    {
        // An empty HOME counts as absent, the same as the unset case below, and falls back to the
        // user database.
        ScopedEnv home("HOME", "");
        EXPECT_EQ(home_directory(), database_home());
    }
    {
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(home_directory(), database_home());
    }
}

TEST(Home, ExpandUser) {
    // HOME ends with a slash: a bare "~" gives "/home/op" without it, and "~/" keeps exactly one,
    // so the join does not double the slash.
    ScopedEnv home("HOME", "/home/op/");
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"~", "/home/op"},
        {"~/", "/home/op/"},
        {"~/.tarnwick/tarnwick.json", "/home/op/.tarnwick/tarnwick.json"},
        {"~other/x", "~other/x"},
        {"/etc/~/x", "/etc/~/x"},
        {"relative/~", "relative/~"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_user(c.input).string(), c.expected) << c.input;

    // The inner ScopedEnv lives until the end of the test and is destroyed before home, so the
    // variables are restored in reverse order. With HOME "/" the result is "/x", not "//x".
    ScopedEnv root("HOME", "/");
    EXPECT_EQ(expand_user("~/x").string(), "/x");
    EXPECT_EQ(expand_user("~").string(), "/");
}

TEST(Home, EnvValueTellsEmptyFromUnset) {
    {
        ScopedEnv set("TC_TEST_VALUE", "");
        // Set to the empty string must give an engaged optional holding "", not nullopt.
        EXPECT_EQ(env_value("TC_TEST_VALUE"), std::optional<std::string>(""));
    }
    {
        ScopedEnv set("TC_TEST_VALUE", "a=b");
        // A value that itself contains '=' comes back whole.
        EXPECT_EQ(env_value("TC_TEST_VALUE"), std::optional<std::string>("a=b"));
    }
    ScopedEnv unset("TC_TEST_VALUE", nullptr);
    EXPECT_EQ(env_value("TC_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace tc
