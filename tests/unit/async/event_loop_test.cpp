/*
 * Exercises coroutine Tasks on an EventLoop: a value or exception comes back through nested
 * co_awaits, blocking work goes to a pool and resumes on the loop thread, and sleeps and
 * descriptor waits are suspended without blocking. Work is started with spawn, optionally with a
 * callback taking an exception pointer and an optional value, and then driven by run, which each
 * test calls after spawning. SerialLane is checked to run queued jobs one at a time in the order
 * queued while other pool and timer work still proceeds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/event_loop.hpp"
#include "async/serial_lane.hpp"

namespace tc::async {
namespace {

using namespace std::chrono_literals;

// Runs one task to its end on a fresh loop and returns its value (or rethrows).
template <class T>
stored_t<T> run_to_end(EventLoop& loop, Task<T> task) {
    // The callback stores whichever outcome arrives; the value is read only when no exception was
    // stored.
    std::exception_ptr error;
    std::optional<stored_t<T>> value;
    loop.spawn(std::move(task), [&](std::exception_ptr e, std::optional<stored_t<T>> v) {
        error = e;
        value = std::move(v);
    });
    // Returns once the spawned work has finished, so the callback has run by the next line.
    loop.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

Task<int> add_later(EventLoop& loop, int a, int b) {
    co_await loop.sleep(1ms);
    co_return a + b;
}

Task<int> fail_later(EventLoop& loop) {
    co_await loop.sleep(1ms);
    throw std::runtime_error("no luck");
}

// The exception thrown after fail_later's sleep crosses the co_await and is caught here, so the
// result is "5 no luck" from the sum 2 + 3.
Task<std::string> nested(EventLoop& loop) {
    int sum = co_await add_later(loop, 2, 3);
    try {
        co_await fail_later(loop);
    } catch (const std::runtime_error& e) {
        co_return std::to_string(sum) + " " + e.what();
    }
    co_return "not reached";
}

TEST(Task, ValuesAndExceptionsPassThroughNestedTasks) {
    EventLoop loop;
    EXPECT_EQ(run_to_end(loop, nested(loop)), "5 no luck");
    // A second loop for the failing task, so the first loop's finished run plays no part.
    EventLoop other;
    EXPECT_THROW(run_to_end(other, fail_later(other)), std::runtime_error);
}

// Records in_loop_thread at three points. It is false inside the pool job, true after the job's
// result resumes the coroutine and true again after a job's exception is rethrown here.
Task<std::vector<bool>> blocking_work_off_the_loop(EventLoop& loop) {
    std::vector<bool> on_loop;
    auto job = [&loop] { return loop.in_loop_thread(); };
    on_loop.push_back(co_await loop.run_blocking(job));
    on_loop.push_back(loop.in_loop_thread());
    auto failing = [] { throw std::logic_error("bad"); };
    try {
        co_await loop.run_blocking(failing);
    } catch (const std::logic_error&) {
        on_loop.push_back(loop.in_loop_thread());
    }
    co_return on_loop;
}

TEST(EventLoop, BlockingWorkRunsOnThePoolAndResumesOnTheLoop) {
    EventLoop loop;
    EXPECT_EQ(run_to_end(loop, blocking_work_off_the_loop(loop)), (std::vector<bool>{false, true, true}));
}

Task<void> sleeper(EventLoop& loop, std::atomic<int>& done) {
    co_await loop.sleep(200ms);
    ++done;
}

TEST(EventLoop, SleepsWaitSideBySideWithoutThreads) {
    EventLoop loop(1);
    std::atomic<int> done{0};
    const auto start = std::chrono::steady_clock::now();
    // All fifty are spawned before run, so their 200 ms waits overlap on the one loop.
    for (int i = 0; i < 50; ++i) loop.spawn(sleeper(loop, done));
    loop.run();
    EXPECT_EQ(done, 50);
    // Fifty 200 ms sleeps one after another would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Reads at most 16 bytes once the pipe is readable. A read result of zero or −1 gives an empty
// string.
Task<std::string> read_when_ready(EventLoop& loop, int fd) {
    co_await loop.wait_readable(fd);
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    co_return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(EventLoop, WaitsForDescriptorReadiness) {
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The 50 ms delay makes the coroutine actually suspend on readiness instead of finding data
    // already waiting.
    std::thread writer([fd = fds[1]] {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(fd, "hi", 2), 2);
    });
    EXPECT_EQ(run_to_end(loop, read_when_ready(loop, fds[0])), "hi");
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// running counts jobs in progress. overlaps counts each start made while another job was already
// running.
struct LaneRecord {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::vector<int> order;  // written by the lane thread only
};

Task<void> queue_job(SerialLane& lane, LaneRecord& record, int id) {
    auto job = [&record, id] {
        // The check and the increment form a single atomic step.
        if (++record.running > 1) ++record.overlaps;
        std::this_thread::sleep_for(5ms);
        record.order.push_back(id);
        --record.running;
    };
    co_await lane.run(job);
}

// True only if a pool job and a 1 ms sleep both finish within 100 ms, even while the lane still
// holds its queue.
Task<bool> pool_and_timer_stay_free(EventLoop& loop) {
    auto quick = [] { return true; };
    const auto start = std::chrono::steady_clock::now();
    bool answered = co_await loop.run_blocking(quick);
    co_await loop.sleep(1ms);
    co_return answered && std::chrono::steady_clock::now() - start < 100ms;
}

TEST(SerialLane, RunsJobsOneAtATimeInOrderWithoutStarvingTheLoopOrThePool) {
    EventLoop loop(1);
    SerialLane lane(loop, "test");
    LaneRecord record;
    // Fifty jobs of about 5 ms each, spawned in id order.
    for (int i = 0; i < 50; ++i) loop.spawn(queue_job(lane, record, i));
    // Queued behind the lane's 50 jobs (about 250 ms of work), other work still goes at once.
    std::optional<bool> free;
    loop.spawn(pool_and_timer_stay_free(loop), [&](std::exception_ptr, std::optional<bool> v) { free = v; });
    loop.run();
    ASSERT_EQ(record.order.size(), 50u);
    // The lane finishes jobs in the order they were spawned, and overlaps of zero shows no two ran
    // at once.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(record.order[i], i);
    EXPECT_EQ(record.overlaps, 0);
    EXPECT_EQ(free, std::optional<bool>(true));
}

TEST(EventLoop, SpawnReportsAnEscapedExceptionToItsCallback) {
    EventLoop loop;
    std::string caught;
    // The escaped exception reaches the callback with an empty value, and it is not thrown out of
    // run.
    loop.spawn(fail_later(loop), [&](std::exception_ptr e, std::optional<int> value) {
        EXPECT_FALSE(value.has_value());
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            caught = ex.what();
        }
    });
    loop.run();
    EXPECT_EQ(caught, "no luck");
}

}  // namespace
}  // namespace tc::async
