// Which shell a terminal runs, and the environment it starts with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "services/terminal/shell.hpp"

namespace tc::terminal {
namespace {

// Arguments for choose_shell in priority order (explicit request, login shell, SHELL variable)
// plus the expected pick; each table row checks that the first one given is chosen.
struct ShellCase {
    std::string name;
    std::optional<std::string> requested;
    std::optional<std::string> login;
    std::optional<std::string> shell_variable;
    std::string chosen;
};

class ShellChoiceTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellChoiceTest, FirstGivenWins) {
    const ShellCase& c = GetParam();
    EXPECT_EQ(choose_shell(c.requested, c.login, c.shell_variable), c.chosen);
}

// Both nullopt and an empty string count as not given; with nothing given at all, /bin/bash is
// chosen.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellChoiceTest,
    ::testing::Values(ShellCase{"requested_first", "/bin/sh", "/bin/zsh", "/bin/fish", "/bin/sh"},
                      ShellCase{"login_shell_next", std::nullopt, "/bin/zsh", "/bin/fish", "/bin/zsh"},
                      ShellCase{"shell_variable_without_login_shell", std::nullopt, std::nullopt, "/bin/fish",
                                "/bin/fish"},
                      ShellCase{"bash_last", std::nullopt, std::nullopt, std::nullopt, "/bin/bash"},
                      ShellCase{"empty_texts_count_as_absent", "", "", "", "/bin/bash"},
                      ShellCase{"empty_login_shell_falls_to_variable", std::nullopt, "", "/bin/dash", "/bin/dash"}),
    [](const ::testing::TestParamInfo<ShellCase>& info) { return info.param.name; });

// Uses the real user database entry, so the test fails rather than passes vacuously when the user
// has none.
TEST(ShellChoice, TheLoginShellBeatsTheShellVariable) {
    const std::optional<std::string> login = login_shell();
    ASSERT_TRUE(login.has_value()) << "this user has no login shell in the user database";
    ::setenv("SHELL", "/nonexistent/shell", 1);
    // SHELL names a path that does not exist, yet with no request the login shell is still
    // returned, so the variable is never consulted before it.
    EXPECT_EQ(shell_for(std::nullopt), *login);
    // An explicit request beats both the login shell and the variable.
    EXPECT_EQ(shell_for(std::string("/bin/sh")), "/bin/sh");
    ::unsetenv("SHELL");
}

// TERM is set to dumb and HOME comes from the test's own environment, so the checks below show
// these are replaced, not duplicated.
TEST(ShellEnvironment, SetsTheTerminalVariablesOnceAndKeepsTheRest) {
    ::setenv("TERM", "dumb", 1);
    ::setenv("TC_SHELL_TEST_VARIABLE", "kept", 1);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    // 132 columns, 43 lines and the given home directory.
    const auto entries = shell_environment(132, 43, "/home/someone");
    // Counts entries starting with `prefix`: rfind at position 0 can only match at the start.
    auto count = [&entries](const std::string& prefix) {
        return std::count_if(entries.begin(), entries.end(),
                             [&prefix](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    };
    auto has = [&entries](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    EXPECT_TRUE(has("TERM=xterm-256color"));
    EXPECT_TRUE(has("COLUMNS=132"));
    EXPECT_TRUE(has("LINES=43"));
    EXPECT_TRUE(has("HOME=/home/someone"));
    EXPECT_TRUE(has("TC_SHELL_TEST_VARIABLE=kept"));
    // Exactly one entry each, so an inherited TERM or HOME does not survive next to the new value.
    for (const char* name : {"TERM=", "COLUMNS=", "LINES=", "HOME="}) EXPECT_EQ(count(name), 1) << name;
    // NOTIFY_SOCKET is removed from the shell's environment even though the parent has it.
    EXPECT_EQ(count("NOTIFY_SOCKET="), 0);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("TC_SHELL_TEST_VARIABLE");
}

}  // namespace
}  // namespace tc::terminal
