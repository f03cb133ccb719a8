// While the store is busy with a slow git (here the periodic backup check), requests that
// need no store work, and reads of the store, still answer at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.hpp"
#include "server_process.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(StoreQueue, RequestsAnswerWhileGitHoldsTheStore) {
    char pattern[] = "/tmp/tc-slow-git-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path bin = pattern;
    const fs::path marker = bin / "slow";
    {
        // git sleeps 2 s per command once the marker exists; start-up runs at full speed.
        std::ofstream wrapper(bin / "git");
        wrapper << "#!/bin/sh\n[ -f '" << marker.string() << "' ] && sleep 2\nexec /usr/bin/git \"$@\"\n";
    }
    fs::permissions(bin / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");

    ServerProcess server(ServerOptions()
                             .with_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"))
                             .with_env("BACKUP_CHECK_INTERVAL_SECONDS", "1")
                             .with_home_file(".tarnwick/tarnwick.json", R"({"a": 1})"));
    server.start();
    std::ofstream(marker).put('\n');
    // The next check runs three git commands at 2 s each on the store's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::atomic<int> slow{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back([&, i] {
            const auto start = Clock::now();
            try {
                const int status = i % 4 == 0   ? http_get(server.port(), "/health").status
                                   : i % 4 == 1 ? http_post_json(server.port(), "/api/auth", "{}").status
                                                : http_get(server.port(), "/status").status;
                if (status != 200) ++failed;
            } catch (const std::exception&) {
                ++failed;
            }
            if (Clock::now() - start > std::chrono::seconds(1)) ++slow;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(slow, 0) << server.describe();

    fs::remove(marker);
    EXPECT_EQ(server.stop(std::chrono::seconds(30)), 0) << server.describe();
    fs::remove_all(bin);
}

}  // namespace
}  // namespace tc::api_test
