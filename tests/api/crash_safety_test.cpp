// The server killed with SIGKILL at random moments while it writes the configuration:
// channels, JSONPath values, model choices, the API key (the agent files) and restores.
// After every kill the files on disk must still parse and the backup repository pass
// git fsck; the restarted server must answer, its next write must succeed, and after it no
// temporary or lock file may be left behind.
//
// The kill moments come from a seeded generator; the seed is printed, and
// TC_CRASH_SEED=<seed> replays a run. TC_CRASH_WRITES sets how many writes are attempted
// (a modest number by default, so the test stays short; raise it for a long run by hand).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"
#include "stand_ins.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t crash_seed() {
    if (const char* given = std::getenv("TC_CRASH_SEED"); given != nullptr && *given != '\0') {
        return std::strtoull(given, nullptr, 10);
    }
    return std::random_device{}();
}

int crash_writes() {
    if (const char* given = std::getenv("TC_CRASH_WRITES"); given != nullptr && *given != '\0') {
        return std::max(1, std::atoi(given));
    }
    return 40;
}

struct CrashWrite {
    std::string path;
    std::string body;
};

// One configuration write of a kind drawn from `rng`; `n` makes its value new.
CrashWrite crash_draw_write(std::mt19937_64& rng, int n) {
    const std::string id = std::to_string(n);
    switch (rng() % 5) {
        case 0:
            return {"/api/channel/set",
                    Json{{"platform", "telegram"}, {"config", {{"botToken", id + ":crash-token"}}}}.dump()};
        case 1:
            return {"/api/manual-json-operation/set",
                    Json{{"jsonpath", "$.crash.k" + std::to_string(n % 7)}, {"value", {{"n", n}, {"s", "é" + id}}}}.dump()};
        case 2: return {"/api/model_provider/default-model", Json{{"model_name", "Crash-Model-" + id}}.dump()};
        case 3: return {"/api/model_provider/apikey", Json{{"apikey", "sk-crash-key-" + id + "-0123456789"}}.dump()};
        default: return {"/api/config-restore/restore-previous", "{}"};
    }
}

// Names that only a write interrupted half-way leaves: the atomic writer's temporaries,
// git's lock files and its half-written objects (git's tmp_obj_*, libgit2's tmp_object_git2_*).
bool crash_is_leftover(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.find(".tmp-") != std::string::npos || name.ends_with(".lock") || name.starts_with("tmp_obj");
}

std::vector<std::string> crash_leftovers(const ServerProcess& server) {
    std::vector<std::string> found;
    for (const fs::path& top : {server.tarnwick_dir(), server.backup_dir()}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (crash_is_leftover(it->path())) found.push_back(it->path().string());
        }
    }
    return found;
}

// Every JSON file the writes touch parses, and the repository is sound.
void crash_expect_state_sound(const ServerProcess& server, const std::string& when) {
    const fs::path dir = server.tarnwick_dir();
    for (const fs::path& file : {dir / "tarnwick.json", dir / "server-config.json",
                                 dir / "agents/main/agent/auth-profiles.json", dir / "agents/main/agent/models.json"}) {
        if (!fs::exists(file)) continue;
        EXPECT_NO_THROW(Json::parse(read_file(file))) << when << ": " << file << " does not parse";
    }
    if (fs::exists(server.backup_dir() / ".git")) {
        EXPECT_NO_THROW(run_command({"git", "-C", server.backup_dir().string(), "fsck", "--no-progress", "--strict"}))
            << when << ": git fsck fails";
    }
}

void crash_kill_now(ServerProcess& server) {
    ::kill(-server.pid(), SIGKILL);  // its process group: a git child dies with it
    ASSERT_TRUE(server.wait_exit(std::chrono::seconds(10)).has_value());
}

TEST(CrashSafety, KilledAtRandomMomentsDuringWritesTheServerComesBackWhole) {
    const std::uint64_t seed = crash_seed();
    const int planned = crash_writes();
    std::cout << "crash seed " << seed << " (TC_CRASH_SEED replays it), " << planned << " writes\n";
    SCOPED_TRACE("TC_CRASH_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);

    ServerProcess server(ServerOptions().with_home_file(".tarnwick/tarnwick.json", R"({"gateway": {"port": 18789}})"));
    install_stand_ins(server.home());
    server.start();

    // A few undisturbed writes first: history to restore, and the time one write takes.
    int n = 0;
    const auto started = Clock::now();
    for (int i = 0; i < 4; ++i) {
        const CrashWrite w = crash_draw_write(rng, ++n);
        ASSERT_LT(http_post_json(server.port(), w.path, w.body).status, 500) << w.path << "\n" << server.describe();
    }
    const auto per_write = std::max<Clock::duration>((Clock::now() - started) / 4, std::chrono::milliseconds(1));

    int attempted = 0, kills = 0;
    while (attempted < planned) {
        // Writes back to back until the kill; the moment falls anywhere in the first few.
        std::atomic<int> sent{0};
        std::atomic<bool> stop{false};
        std::vector<CrashWrite> batch;
        for (int i = 0; i < 8; ++i) batch.push_back(crash_draw_write(rng, ++n));
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
            per_write * std::uniform_real_distribution<double>(0.0, 3.0)(rng));
        std::thread client([&] {
            for (const CrashWrite& w : batch) {
                if (stop) break;
                ++sent;
                try {
                    http_post_json(server.port(), w.path, w.body);
                } catch (const std::exception&) {
                    break;  // the server died under it
                }
            }
        });
        std::this_thread::sleep_for(delay);
        crash_kill_now(server);
        stop = true;
        client.join();
        attempted += sent;
        ++kills;
        const std::string when = "after kill " + std::to_string(kills) + " (" + std::to_string(delay.count()) + " us)";
        crash_expect_state_sound(server, when);

        server.spawn();
        ASSERT_TRUE(server.wait_ready()) << when << ": the server does not come back\n" << server.describe();
        const std::string token = std::to_string(++n) + ":after-kill";
        const HttpResponse next = http_post_json(
            server.port(), "/api/channel/set", Json{{"platform", "telegram"}, {"config", {{"botToken", token}}}}.dump());
        ASSERT_EQ(next.status, 200) << when << ": the first write after the restart fails: " << next.body << "\n"
                                    << server.describe();
        EXPECT_EQ(next.json().at("success"), true) << next.body;
        const std::vector<std::string> left = crash_leftovers(server);
        EXPECT_TRUE(left.empty()) << when << ": left behind: " << ::testing::PrintToString(left);
        if (HasFailure()) break;
    }
    std::cout << attempted << " writes, " << kills << " kills\n";
    crash_expect_state_sound(server, "at the end");
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace tc::api_test
