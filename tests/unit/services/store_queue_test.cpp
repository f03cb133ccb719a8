// Writes wait for the store in a queue that holds no thread: fifty writes queued behind a
// long store operation leave reads, the blocking pool and timers free.
#include <atomic>
#include <chrono>
#include <thread>

#include "async/event_loop.hpp"
#include "services/config_manager/on_lane.hpp"
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

async::Task<void> queued_write(TestStore& store, int n, int& succeeded) {
    const std::string expression = "$.n";
    const Json value = n;
    const JsonPathWrite written = co_await store.set_at_jsonpath(expression, value, true);
    if (written.success) ++succeeded;
}

struct Probe {
    std::size_t queued_at_start = 0;
    Clock::duration read = Clock::duration::max();
    Clock::duration pool = Clock::duration::max();
    Clock::duration timer = Clock::duration::max();
};

// Holds the lane (as a long git operation would) until released, five seconds at most.
async::Task<void> hold_the_lane(TestStore& store, std::atomic<bool>& released) {
    co_await store.on_lane([&released] {
        for (int waited = 0; waited < 500 && !released; ++waited) std::this_thread::sleep_for(10ms);
    });
}

async::Task<void> probe_while_queued(async::EventLoop& loop, TestStore& store, std::atomic<bool>& released,
                                     Probe& probe) {
    co_await loop.sleep(50ms);  // let the writes start queueing
    probe.queued_at_start = store.queued_operations();
    auto start = Clock::now();
    EXPECT_EQ(store.get_status().config_path, store.tarnwick_config_path());
    probe.read = Clock::now() - start;

    auto list_home = [&store] {
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(store.tarnwick_config_path()).parent_path())) {
            (void)entry;
            ++entries;
        }
        return entries;
    };
    start = Clock::now();
    EXPECT_GT(co_await loop.run_blocking(list_home), 0u);
    probe.pool = Clock::now() - start;

    start = Clock::now();
    co_await loop.sleep(10ms);
    probe.timer = Clock::now() - start;
    released = true;  // the rest of the queue may run
}

TEST_F(StoreTest, FiftyQueuedWritesLeaveReadsThePoolAndTimersFree) {
    write_bytes(tarnwick_file(), R"({"n": -1})");
    auto store = make_store();

    async::EventLoop loop(2);
    store->start_lane(loop);
    std::atomic<bool> released{false};
    loop.spawn(hold_the_lane(*store, released));
    int succeeded = 0;
    for (int n = 0; n < 50; ++n) loop.spawn(queued_write(*store, n, succeeded));
    Probe probe;
    loop.spawn(probe_while_queued(loop, *store, released, probe));
    loop.run();

    EXPECT_EQ(probe.queued_at_start, 51u);  // the long operation and every write
    EXPECT_LT(probe.read, 50ms);
    EXPECT_LT(probe.pool, 500ms);
    EXPECT_LT(probe.timer, 500ms);
    // The queue kept its order and every write made it into the file and the history.
    EXPECT_EQ(succeeded, 50);
    EXPECT_EQ(store->get_tarnwick_config(), json_io::parse(R"({"n": 49})"));
    EXPECT_EQ(commit_subjects(store->backup_repo_dir()).size(), 51u);
}

}  // namespace
}  // namespace tc::testing
