// The shared budget of buffered bodies against clients without the token: the operator's
// share stays free for requests that carry it.
#include <gtest/gtest.h>

#include <thread>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;

// Clients without the token fill the body budget with stalled uploads (each sends over half of
// 1 MiB and stops): the operator's request still finds room at once in the share kept for
// requests carrying the token, and the flood's own excess waits as before.
TEST(BodyBudget, StalledUploadsWithoutTheTokenLeaveTheOperatorRoom) {
    constexpr const char* token = "flood-test-operator-token";
    ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", token));
    server.start();
    const std::string header =
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1048576\r\n\r\n";
    // Past 512 KiB a body holds 1 MiB of the budget; the rest of the body never comes.
    const std::string part(520 * 1024, ' ');
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (int i = 0; i < 70; ++i) {
        flood.push_back(std::make_unique<HttpConnection>(server.port()));
        flood.back()->send_raw(header + part);
    }
    // The server reads what the flood sent (tens of MB over loopback) and the budget fills.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);

    const Headers operator_header{{"Authorization", std::string("Bearer ") + token}};
    const auto started = std::chrono::steady_clock::now();
    const std::string body = R"({"token": ")" + std::string(token) + R"(", "padding": ")" +
                             std::string(200 * 1024, 'x') + R"("})";
    const HttpResponse answer = http_post_json(server.port(), "/api/auth", body, operator_header);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(answer.status, 503) << answer.body;
    // Well inside the 10 s a request without room waits before its 503.
    EXPECT_LT(took, 5s);
    flood.clear();
    EXPECT_EQ(server.stop(), 0) << server.describe();
}

}  // namespace
}  // namespace tc::api_test
