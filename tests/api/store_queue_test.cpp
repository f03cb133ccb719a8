// While the store's lane is busy (here the periodic backup check, stuck reading a gateway file
// that is a pipe nobody writes yet), requests that need no store work, and reads of the
// store, still answer at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http_client.hpp"
#include "server_process.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(StoreQueue, RequestsAnswerWhileTheStoreIsBusy) {
    const std::string content = R"({"a": 1})";
    ServerProcess server(ServerOptions()
                             .with_env("BACKUP_CHECK_INTERVAL_SECONDS", "1")
                             .with_home_file(".tarnwick/tarnwick.json", content));
    server.start();
    const fs::path live = server.home() / ".tarnwick" / "tarnwick.json";
    const fs::path pipe = server.home() / ".tarnwick" / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::rename(pipe, live);
    // The next check opens the pipe and waits there, on the store's lane, for a writer.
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

    // Free the check: a writer on the pipe (held read-write, so opening it waits for nobody),
    // a regular file in its place for every later read, then the content and the end.
    const int writer = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::ofstream(pipe) << content;
    fs::rename(pipe, live);
    EXPECT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(writer);
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(server.stop(std::chrono::seconds(30)), 0) << server.describe();
}

}  // namespace
}  // namespace tc::api_test
