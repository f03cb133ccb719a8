/*
 * Tests DescriptorWatch and Timer on an EventLoop using a nonblocking UNIX socket pair. Each watch
 * test arms a 2-second guard Timer that stops the loop, so a failed expectation ends the run
 * instead of hanging. A test that succeeds stops the loop itself once its checks are done. The
 * timer test instead relies on run() returning once nothing is pending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/descriptor_watch.hpp"
#include "async/timer.hpp"

namespace tc::async {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    // The pair is declared before any watch in each test, so its descriptors are closed only after
    // the watches are gone; if socketpair fails both stay -1.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// Stops the loop after `delay` so a test never hangs on a watch that never fires.
void stop_after(EventLoop& loop, Timer& guard, std::chrono::milliseconds delay) {
    guard.start(delay, [&loop] { loop.stop(); });
}

TEST(DescriptorWatch, RepeatsWhileReadableUntilCancelledAndNeverClosesTheDescriptor) {
    EventLoop loop;
    SocketPair pair;
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    Timer guard(loop);
    stop_after(loop, guard, 2s);
    int calls = 0;
    {
        DescriptorWatch watch(loop, pair.fds[0]);
        // Level-triggered: the unread byte keeps the descriptor readable, so it fires again.
        watch.watch(true, false, [&](bool readable, bool writable) {
            EXPECT_TRUE(readable);
            EXPECT_FALSE(writable);
            // Cancelling on the third call ends the repeats; the stop goes through post() so it
            // runs as its own loop task after this callback returns.
            if (++calls == 3) {
                watch.cancel();
                loop.post([&loop] { loop.stop(); });
            }
        });
        loop.run();
    }
    EXPECT_EQ(calls, 3);
    // fcntl F_GETFD fails with -1 on a closed descriptor; the read then shows the byte was never
    // consumed by the watch.
    EXPECT_NE(::fcntl(pair.fds[0], F_GETFD), -1);  // still open after the watch is gone
    char byte = 0;
    EXPECT_EQ(::read(pair.fds[0], &byte, 1), 1);
}

TEST(DescriptorWatch, ChangesDirectionAndMayBeDestroyedInsideItsCallback) {
    EventLoop loop;
    SocketPair pair;
    Timer guard(loop);
    stop_after(loop, guard, 2s);
    auto watch = std::make_unique<DescriptorWatch>(loop, pair.fds[0]);
    Timer peer_writes(loop);
    std::vector<std::string> seen;
    // Writable at once; then switch to reading, which fires once the peer writes.
    watch->watch(false, true, [&](bool, bool writable) {
        seen.push_back(writable ? "write" : "?");
        // Re-arming inside the callback switches the same watch to reading; the socket becomes
        // readable only when peer_writes writes a byte 20 ms later.
        watch->watch(true, false, [&](bool readable, bool) {
            seen.push_back(readable ? "read" : "?");
            // After this reset the lambda touches only captured references, never the destroyed
            // watch.
            watch.reset();  // destroyed from inside its own callback
            loop.post([&loop] { loop.stop(); });
        });
        peer_writes.start(20ms, [&] { EXPECT_EQ(::write(pair.fds[1], "y", 1), 1); });
    });
    loop.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"write", "read"}));
    EXPECT_EQ(watch, nullptr);
}

TEST(DescriptorWatch, CancelledWatchStaysQuietAndCanBeRearmed) {
    EventLoop loop;
    SocketPair pair;
    DescriptorWatch watch(loop, pair.fds[0]);
    int quiet_calls = 0;
    watch.watch(true, false, [&](bool, bool) { ++quiet_calls; });
    // Cancelled before the loop runs, so the byte written next must not raise quiet_calls even
    // though the descriptor is readable.
    watch.cancel();
    ASSERT_EQ(::write(pair.fds[1], "z", 1), 1);
    Timer step(loop);
    bool rearmed_fired = false;
    // After 50 ms the same watch is armed again and must fire on the byte still unread.
    step.start(50ms, [&] {
        watch.watch(true, false, [&](bool, bool) {
            rearmed_fired = true;
            watch.cancel();
            loop.stop();
        });
    });
    Timer guard(loop);
    stop_after(loop, guard, 2s);
    loop.run();
    EXPECT_EQ(quiet_calls, 0);
    EXPECT_TRUE(rearmed_fired);
}

TEST(Timer, RestartReplacesCancelPreventsAndDestructionInsideTheCallbackIsSafe) {
    EventLoop loop;
    std::vector<std::string> fired;
    Timer replaced(loop);
    replaced.start(10ms, [&] { fired.push_back("old"); });
    // The second start replaces the first callback, so "old" never fires although its 10 ms would
    // come first.
    replaced.start(30ms, [&] { fired.push_back("new"); });
    Timer cancelled(loop);
    cancelled.start(5ms, [&] { fired.push_back("cancelled"); });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    auto self_destroying = std::make_unique<Timer>(loop);
    self_destroying->start(1ms, [&] {
        fired.push_back("self");
        self_destroying.reset();
    });
    Timer restarting(loop);
    int rounds = 0;
    std::function<void()> again = [&] {
        // The callback restarts its own timer: rounds go 1, 2, 3, and the third call starts
        // nothing, so the loop can finish.
        if (++rounds < 3) restarting.start(1ms, again);
    };
    restarting.start(1ms, again);
    loop.run();  // ends once nothing is pending
    EXPECT_EQ(fired, (std::vector<std::string>{"self", "new"}));
    EXPECT_EQ(rounds, 3);
    EXPECT_FALSE(replaced.pending());
}

}  // namespace
}  // namespace tc::async
