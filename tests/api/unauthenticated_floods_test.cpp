// What a client without the token can do to the operator: wrong tokens are paced per peer
// (the right one still passes), a flood of refusals costs the access log a line a second,
// and a short token is warned about at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

constexpr const char* kToken = "flood-test-token-0123456789";

struct TokenServer {
    static ServerOptions options() {
        return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kToken).with_env("APP_HOST", "127.0.0.1");
    }
};
using UnauthenticatedFloodTest = SharedServerTest<TokenServer>;

std::vector<HttpRequest> copies(const HttpRequest& request, int count) {
    return std::vector<HttpRequest>(static_cast<std::size_t>(count), request);
}

TEST_F(UnauthenticatedFloodTest, WrongTokensArePacedAndThePeerWaitsWhateverItSends) {
    const auto started = std::chrono::steady_clock::now();
    const auto answers = http_keep_alive(port(), copies(HttpRequest("GET", "/status").header("Authorization", "Bearer guess"), 100));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto refused = std::count_if(answers.begin(), answers.end(), [](const auto& r) { return r.status == 401; });
    const auto paced = std::count_if(answers.begin(), answers.end(), [](const auto& r) { return r.status == 429; });
    EXPECT_EQ(refused + paced, 100);
    // A burst of 20, then 10 a second.
    EXPECT_GE(refused, 20);
    EXPECT_LE(refused, 21 + static_cast<long>(seconds * 10)) << seconds << " s";
    const HttpResponse& last = answers.back();
    ASSERT_EQ(last.status, 429) << last.body;
    EXPECT_GE(std::stoi(last.header("Retry-After").value_or("0")), 1);
    EXPECT_TRUE(last.json().at("detail").is_string());

    // The guesser learns nothing more while it waits: the right token from its address waits
    // too (other addresses are not held back), and a missing credential is still a 401.
    const std::string right = std::string("Bearer ") + kToken;
    EXPECT_EQ(http_get(port(), "/status", {{"Authorization", right}}).status, 429);
    EXPECT_EQ(http_get(port(), "/status").status, 401);
    const auto again = http_keep_alive(port(), copies(HttpRequest("GET", "/status").header("Authorization", "Bearer guess"), 5));
    EXPECT_GE(std::count_if(again.begin(), again.end(), [](const auto& r) { return r.status == 429; }), 3);
    // Once the wait it was told is over, the right token passes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(http_get(port(), "/status", {{"Authorization", right}}).status, 200);
    EXPECT_EQ(http_post_json(port(), "/api/auth", "{}", {{"Authorization", right}}).status, 200);
}

std::size_t count_lines_with(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

TEST_F(UnauthenticatedFloodTest, AFloodOfRefusalsIsLoggedAsACount) {
    const int flood = 400;
    const auto answers = http_keep_alive(port(), copies(HttpRequest("GET", "/api/channel/list"), flood));
    ASSERT_EQ(answers.back().status, 401);
    // The count of a window is written once it is over, with the next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(http_get(port(), "/health").status, 200);
    ASSERT_TRUE(server().wait_for_log("more answers with status 401")) << server().describe();
    const std::string log = server().log();
    EXPECT_LE(count_lines_with(log, "GET /api/channel/list 401"), 60u);
    EXPECT_NE(log.find("[access] 127.0.0.1 GET /health 200"), std::string::npos);
}

TEST(ShortToken, StartsWithAWarningThatDoesNotShowIt) {
    ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", "Qz7-pw").with_env("APP_HOST", "127.0.0.1"));
    server.start();
    EXPECT_TRUE(server.wait_for_log("shorter than 16 characters")) << server.describe();
    EXPECT_EQ(server.log().find("Qz7-pw"), std::string::npos);
    EXPECT_EQ(http_get(server.port(), "/status", {{"Authorization", "Bearer Qz7-pw"}}).status, 200);
}

TEST(ShortToken, ALongOneStartsQuietly) {
    ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kToken).with_env("APP_HOST", "127.0.0.1"));
    server.start();
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(server.log().find("shorter than"), std::string::npos);
}

}  // namespace
}  // namespace tc::api_test
