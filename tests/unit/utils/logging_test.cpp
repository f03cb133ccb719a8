/*
 * Tests the logging module through a capture stream that the fixture installs with
 * redirect_output_for_testing and removes after each test. Covered here: the line format of time,
 * level, logger name and text; that get returns one logger per name; that debug lines are on by
 * default; and masking of registered secrets, raw and percent-encoded, by named loggers and by
 * spdlog's default logger. Overlapping secrets leave no fragment, and lines from concurrent
 * writers arrive whole.
 */
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/logging.hpp"

namespace tc::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LoggingTest : public ::testing::Test {
protected:
    // Every logger writes into captured_ from here on; passing nullptr in TearDown ends the
    // redirection before captured_ is destroyed.
    void SetUp() override { redirect_output_for_testing(&captured_); }
    void TearDown() override { redirect_output_for_testing(nullptr); }

    std::string output() const { return captured_.str(); }

    std::ostringstream captured_;
};

TEST_F(LoggingTest, LineCarriesTimeLevelOriginAndText) {
    auto logger = get("config_manager");
    // A second get with the same name yields the same logger, so the registry keeps one logger per
    // name.
    EXPECT_EQ(logger, get("config_manager"));
    logger->info("Loaded {} from {}", "tarnwick.json", "/home/op");
    logger->warn("Falling back");
    // Each line starts with a date, a time with milliseconds, the level in brackets, then the
    // logger name in brackets; warn appears as "warning".
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[info\] \[config_manager\] )"
                          R"(Loaded tarnwick.json from /home/op\n)"
                          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warning\] \[config_manager\] Falling back\n)");
    EXPECT_TRUE(std::regex_match(output(), line)) << output();
}

TEST_F(LoggingTest, DebugIsOnByDefault) {
    // An explicit level in the environment could turn debug off, so the default can only be
    // checked when the variable is absent.
    if (std::getenv("TC_LOG_LEVEL") != nullptr) GTEST_SKIP() << "TC_LOG_LEVEL is set";
    get("terminal")->debug("bytes in");
    EXPECT_THAT(output(), HasSubstr("[debug] [terminal] bytes in"));
}

TEST_F(LoggingTest, RegisteredSecretsAreMaskedWhereverTheyAppear) {
    register_secret("sk-live-0123456789abcdef");
    register_secret("p@ss word/1");
    register_secret("abc");  // too short to mask
    auto logger = get("model_provider");
    logger->error("GET https://api.example/v1/models?key=sk-live-0123456789abcdef&x=1 failed");
    logger->info("retry with {}", std::string("Bearer ") + "sk-live-0123456789abcdef");
    // The password appears once percent-encoded and once raw, and both forms must become ***.
    logger->info("url form p%40ss%20word%2F1 and raw p@ss word/1");
    logger->info("abc stays");
    // Messages through spdlog's default logger, not only loggers made by get, must be masked as
    // well.
    spdlog::info("default logger sk-live-0123456789abcdef");

    const std::string text = output();
    EXPECT_THAT(text, Not(HasSubstr("0123456789abcdef")));
    EXPECT_THAT(text, Not(HasSubstr("p@ss")));
    EXPECT_THAT(text, Not(HasSubstr("p%40ss")));
    EXPECT_THAT(text, HasSubstr("key=***&x=1 failed"));
    EXPECT_THAT(text, HasSubstr("retry with Bearer ***\n"));
    EXPECT_THAT(text, HasSubstr("url form *** and raw ***\n"));
    EXPECT_THAT(text, HasSubstr("abc stays"));
    EXPECT_THAT(text, HasSubstr("default logger ***"));
}

TEST_F(LoggingTest, OverlappingSecretsLeaveNoFragment) {
    register_secret("token-AAAA-BBBB");
    // The two secrets share "BBBB"; the expected [***] shows their combined span is replaced as
    // one piece, with no leftover between them.
    register_secret("BBBB-CCCC-tail");
    get("auth")->info("[token-AAAA-BBBB-CCCC-tail]");
    EXPECT_THAT(output(), HasSubstr("[***]"));
}

TEST_F(LoggingTest, ConcurrentWritersKeepLinesWhole) {
    register_secret("concurrent-secret-value");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            auto logger = get("worker" + std::to_string(t));
            for (int i = 0; i < 200; ++i) logger->info("line {} concurrent-secret-value end", i);
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(output());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Each line must be whole and masked: one worker name, one number, and the secret replaced
        // by *** before "end".
        ASSERT_THAT(line, ::testing::MatchesRegex(R"(.*\[worker[0-3]\] line [0-9]+ \*\*\* end)"));
    }
    // 4 threads times 200 lines gives 800, so no line was lost or split across two.
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace tc::log
