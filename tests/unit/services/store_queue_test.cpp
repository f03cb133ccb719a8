// Writes wait for the store in a queue that holds no thread: fifty writes queued behind a
// slow git leave reads, the blocking pool and timers free.
#include <chrono>

#include "async/event_loop.hpp"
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

async::Task<void> probe_while_queued(async::EventLoop& loop, TestStore& store, const fs::path& slow_marker,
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
    fs::remove(slow_marker);  // the rest of the queue may run at full speed
}

TEST_F(StoreTest, FiftyQueuedWritesLeaveReadsThePoolAndTimersFree) {
    write_bytes(tarnwick_file(), R"({"n": -1})");
    auto store = make_store();
    // Every git command takes 100 ms longer until the probe is done.
    const fs::path bin = home_ / "slow-bin";
    const fs::path slow_marker = home_ / "slow";
    write_bytes(slow_marker, "");
    write_bytes(bin / "git", "#!/bin/sh\n[ -f '" + slow_marker.string() + "' ] && sleep 0.1\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");

    async::EventLoop loop(2);
    store->start_lane(loop);
    int succeeded = 0;
    for (int n = 0; n < 50; ++n) loop.spawn(queued_write(*store, n, succeeded));
    Probe probe;
    loop.spawn(probe_while_queued(loop, *store, slow_marker, probe));
    loop.run();

    EXPECT_GT(probe.queued_at_start, 40u);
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
