// Requests handled on the worker pool overlap; each must get its own answer, and the
// connection state they share with the event loop must survive it. Many writers at once,
// with the periodic backup check running between their writes, must leave one linear
// history with a commit of its own for every write.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

struct KeyedServer {
    static ServerOptions options() {
        return ServerOptions().with_home_file(".tarnwick/server-config.json",
                                              R"({"api_key": "sk-concurrent", "fallback_models": []})");
    }
};
using ConcurrencyTest = SharedServerTest<KeyedServer>;

TEST_F(ConcurrencyTest, OverlappingPoolRequestsEachGetTheirAnswer) {
    constexpr int clients = 8;
    constexpr int rounds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < rounds; ++i) {
                // Alternate right and wrong keys so a mixed-up answer shows.
                bool right = (c + i) % 2 == 0;
                std::string key = right ? "sk-concurrent" : "sk-other-" + std::to_string(c);
                try {
                    HttpResponse r = http_post_json(port(), "/api/auth", R"({"api_key": ")" + key + R"("})");
                    if (r.status != 200 || r.json().at("valid") != right) ++wrong;
                } catch (const std::exception&) {
                    ++wrong;  // a reset connection counts as a wrong answer, not a crash of the test
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(server().running());
    EXPECT_EQ(http_get(port(), "/health").status, 200);
}

// A value at a key path of the gateway file ("a/b/c"); null when any step is missing.
Json concurrency_value_at(const Json& document, const std::string& path) {
    const Json* node = &document;
    std::istringstream steps(path);
    for (std::string step; std::getline(steps, step, '/');) {
        if (!node->is_object() || !node->contains(step)) return nullptr;
        node = &node->at(step);
    }
    return *node;
}

TEST(ConcurrentWrites, FiftyWritersLeaveALinearHistoryWithOneCommitPerWrite) {
    ServerProcess server(ServerOptions()
                             .with_env("BACKUP_CHECK_INTERVAL_SECONDS", "1")
                             .with_home_file(".tarnwick/tarnwick.json", R"({"gateway": {"port": 18789}})"));
    server.start();
    const std::string start_commit = server.backup_git({"rev-parse", "HEAD"});

    struct Written {
        std::string key;  // key path in the gateway file
        Json value;       // what the write puts there
        int status = 0;
        std::string body;
    };
    constexpr int clients = 50;
    constexpr int rounds = 3;
    std::vector<std::vector<Written>> written(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                const std::string id = "c" + std::to_string(c) + "r" + std::to_string(r);
                Written w;
                std::string path, body;
                switch ((c + r) % 3) {
                    case 0:
                        w = {"channels/telegram/botToken", id + ":token"};
                        path = "/api/channel/set";
                        body = Json{{"platform", "telegram"}, {"config", {{"botToken", id + ":token"}}}}.dump();
                        break;
                    case 1:
                        w = {"load/k" + std::to_string(c % 5), id};
                        path = "/api/manual-json-operation/set";
                        body = Json{{"jsonpath", "$.load.k" + std::to_string(c % 5)}, {"value", id}}.dump();
                        break;
                    default:
                        w = {"agents/defaults/model/primary", "vorqa/Model-" + id};
                        path = "/api/model_provider/default-model";
                        body = Json{{"model_name", "Model-" + id}}.dump();
                }
                try {
                    const HttpResponse answer = http_post_json(server.port(), path, body);
                    w.status = answer.status;
                    w.body = answer.body;
                } catch (const std::exception& e) {
                    w.body = e.what();
                }
                written[c].push_back(std::move(w));
            }
        });
    }
    for (auto& t : threads) t.join();

    std::map<std::string, std::set<std::string>> succeeded;  // key -> values written
    int successes = 0;
    for (const auto& list : written) {
        for (const Written& w : list) {
            EXPECT_EQ(w.status, 200) << w.key << ": " << w.body;
            std::string lower = w.body;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(lower.find("lock"), std::string::npos) << w.body;
            if (w.status == 200) {
                ++successes;
                succeeded[w.key].insert(w.value.dump());
            }
        }
    }

    // Linear: every commit since the start has exactly one parent.
    std::istringstream parents(server.backup_git({"rev-list", "--parents", "--reverse", start_commit + "..HEAD"}));
    std::vector<std::string> commits;
    for (std::string line; std::getline(parents, line);) {
        std::istringstream words(line);
        std::vector<std::string> ids{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        ASSERT_EQ(ids.size(), 2u) << "not a linear history: " << line;
        commits.push_back(ids[0]);
    }

    // Every successful write appears as one post-write commit that brings its value in; the
    // values of a key change in commit order, so the file ends with the last one applied.
    int write_commits = 0;
    std::map<std::string, std::string> current;  // key -> value in the previous commit
    std::map<std::string, std::multiset<std::string>> brought_in;
    for (const std::string& id : commits) {
        if (server.backup_git({"log", "-1", "--format=%s", id}).find("(post-api-write)") == std::string::npos) continue;
        ++write_commits;
        const Json file = Json::parse(server.backup_git({"show", id + ":tarnwick.json"}));
        for (const auto& [key, values] : succeeded) {
            const std::string now = concurrency_value_at(file, key).dump();
            if (now != current[key]) brought_in[key].insert(now);
            current[key] = now;
        }
    }
    EXPECT_EQ(write_commits, successes);
    const Json live = Json::parse(read_file(server.tarnwick_dir() / "tarnwick.json"));
    for (const auto& [key, values] : succeeded) {
        for (const std::string& value : values) EXPECT_EQ(brought_in[key].count(value), 1u) << key << " = " << value;
        EXPECT_EQ(concurrency_value_at(live, key).dump(), current[key]) << key;
    }
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace tc::api_test
