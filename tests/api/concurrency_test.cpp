// Requests handled on the worker pool overlap; each must get its own answer, and the
// connection state they share with the event loop must survive it.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tc::api_test
