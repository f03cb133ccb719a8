// The access log's flood collapse: past a rate per status, lines are counted and written as
// one summary per window.
#include <gtest/gtest.h>

#include "http/access_log.hpp"

namespace tc::http {
namespace {

using namespace std::chrono_literals;

class FloodCounterTest : public ::testing::Test {
protected:
    FloodCounter counter_{3, 1s, [this] { return now_; }};
    std::chrono::steady_clock::time_point now_{};
    std::vector<FloodCounter::Summary> due_;

    // How many of `lines` lines of `cause` are written on their own.
    int send(int cause, int lines, const char* peer = "p") {
        int written = 0;
        for (int i = 0; i < lines; ++i) written += counter_.admit(cause, peer, due_) ? 1 : 0;
        return written;
    }
};

TEST_F(FloodCounterTest, UnderTheRateEveryLineIsWritten) {
    for (int second = 0; second < 5; ++second) {
        EXPECT_EQ(send(401, 3), 3);
        EXPECT_EQ(send(200, 3), 3);
        now_ += 1s;
    }
    EXPECT_TRUE(due_.empty());
    EXPECT_TRUE(counter_.flush().empty());
}

TEST_F(FloodCounterTest, AFloodBecomesOneSummaryPerWindowUntilItPauses) {
    EXPECT_EQ(send(401, 10, "a"), 3);
    EXPECT_EQ(send(200, 2), 2);  // another status keeps its own count
    now_ += 1s;
    EXPECT_EQ(send(401, 10, "b"), 0);  // still flooding: nothing on its own
    ASSERT_EQ(due_.size(), 1u);
    EXPECT_EQ(due_[0].cause, 401);
    EXPECT_EQ(due_[0].left_out, 7u);
    EXPECT_EQ(due_[0].span, 1s);
    EXPECT_EQ(due_[0].last_peer, "a");
    due_.clear();
    // The summary of a window is written by a line of any status once the window is over.
    now_ += 1500ms;
    EXPECT_EQ(send(200, 1), 1);
    ASSERT_EQ(due_.size(), 1u);
    EXPECT_EQ(due_[0].left_out, 10u);
    EXPECT_EQ(due_[0].last_peer, "b");
    due_.clear();
    // After a pause, lines are written again.
    now_ += 5s;
    EXPECT_EQ(send(401, 3), 3);
    EXPECT_TRUE(due_.empty());
}

TEST_F(FloodCounterTest, FlushHandsOverWhatIsPending) {
    send(500, 5, "x");
    const auto pending = counter_.flush();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].left_out, 2u);
    EXPECT_TRUE(counter_.flush().empty());
}

}  // namespace
}  // namespace tc::http
