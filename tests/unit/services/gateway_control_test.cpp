// The rules that turn a gateway command's result into what the process endpoints answer.
#include <gtest/gtest.h>

#include "services/gateway_control.hpp"

namespace tc {
namespace {

TEST(GatewayControl, ShownOutputAndError) {
    struct Case {
        CommandResult result;
        std::string shown;
        Json error;
    };
    const std::vector<Case> cases = {
        {{0, "out", "err"}, "out", nullptr},
        {{0, "", "err"}, "err", nullptr},
        {{1, "out", ""}, "out", ""},
        {{1, "", "err"}, "err", "err"},
        {{-9, "", ""}, "", ""},
        {{-1, "", ""}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_output(c.result), c.shown) << c.result.exit_status;
        EXPECT_EQ(command_error(c.result), c.error) << c.result.exit_status;
    }
}

TEST(GatewayControl, HealthDataIsTheObjectOfASuccessfulCommand) {
    struct Case {
        CommandResult result;
        Json data;
        bool healthy;
    };
    const std::vector<Case> cases = {
        {{0, "starting\n{\"ok\": true}\n", ""}, Json{{"ok", true}}, true},
        {{0, "{}", ""}, Json::object(), false},
        {{0, "[1, 2]", ""}, nullptr, false},  // an array is no health object
        {{1, "{\"ok\": true}", "down"}, nullptr, false},
        {{0, "", "{\"ok\": true}"}, nullptr, false},    // standard error is not read
        {{0, "not json", ""}, nullptr, false},
    };
    for (const auto& c : cases) {
        const Json data = health_data(c.result);
        EXPECT_EQ(data, c.data) << c.result.stdout_text;
        EXPECT_EQ(is_healthy(data), c.healthy) << c.result.stdout_text;
    }
}

TEST(GatewayControl, FixedIssuesAreTheTrimmedLinesMentioningFixedOrRepaired) {
    EXPECT_EQ(fixed_issues("Checking\n \t Fixed: config permissions  \r\nREPAIRED index\nunfixed thing\nprefixed\n"
                           "nothing to do\nrepair pending\n"),
              (std::vector<std::string>{"Fixed: config permissions", "REPAIRED index", "unfixed thing", "prefixed"}));
    EXPECT_EQ(fixed_issues("fixed"), std::vector<std::string>{"fixed"});
    EXPECT_TRUE(fixed_issues("").empty());
    EXPECT_TRUE(fixed_issues("\n\n").empty());
}

}  // namespace
}  // namespace tc
