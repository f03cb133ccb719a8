/*
 * Tests LogThrottle with an injected clock function, so time moves only when the test advances it.
 * admit returns how many calls were refused since the last admitted one when a line may be
 * written, and nullopt otherwise. omitted_note turns that count into a suffix for the line. A
 * four-thread run checks that no refused call is lost from the count.
 */
#include "utils/log_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tc {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, WritesOneLinePerIntervalAndCountsTheRest) {
    std::chrono::steady_clock::time_point now{};
    // The clock lambda reads now by reference, so each change below is seen by the throttle.
    LogThrottle throttle(1s, [&] { return now; });
    EXPECT_EQ(throttle.admit(), 0u);
    EXPECT_EQ(throttle.admit(), std::nullopt);
    // 999 ms is still inside the interval; one more millisecond reaches exactly 1 s, and that
    // admission reports the two calls refused before it.
    now += 999ms;
    EXPECT_EQ(throttle.admit(), std::nullopt);
    now += 1ms;
    EXPECT_EQ(throttle.admit(), 2u);  // the two left out since the last line
    now += 10s;
    EXPECT_EQ(throttle.admit(), 0u);
    EXPECT_EQ(LogThrottle::omitted_note(0), "");
    EXPECT_EQ(LogThrottle::omitted_note(1), " (1 similar line left out)");
    EXPECT_EQ(LogThrottle::omitted_note(42), " (42 similar lines left out)");
}

TEST(LogThrottle, CountsEveryLineAcrossThreads) {
    std::atomic<std::int64_t> seconds{0};
    LogThrottle throttle(1s, [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); });
    std::atomic<std::uint64_t> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The optional is tested for a value, so the admitted call that returns 0 still
                // counts as written.
                if (throttle.admit()) ++written;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(written, 1u);
    seconds = 1;
    // 40000 calls were made at time zero and one of them was admitted, so the next admission one
    // second later reports 39999.
    EXPECT_EQ(throttle.admit(), 39999u);
}

}  // namespace
}  // namespace tc
