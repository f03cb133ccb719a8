// The access log: one line per request, without the query or any header value; refused
// requests (401 included) are logged like the others; TC_ACCESS_LOG=0 turns it off.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

const char* const ACCESS_LOG_TOKEN = "access-log-token-5";

TEST(AccessLog, OneLinePerRequestWithoutQueryOrSecrets) {
    ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", ACCESS_LOG_TOKEN).with_env("TC_LOG_LEVEL", "warning"));
    server.start();
    EXPECT_EQ(http_get(server.port(), "/status?secret=hunter2", {{"Authorization", "Bearer wrong-token"}}).status, 401);
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(http_get(server.port(), "/a%0Ab").status, 200);
    ASSERT_TRUE(server.wait_for_log("GET /a%0Ab 200")) << server.describe();
    const std::string log = server.log();
    EXPECT_NE(log.find("[access] 127.0.0.1 GET /status 401 "), std::string::npos) << log;
    EXPECT_NE(log.find("[access] 127.0.0.1 GET /health 200 20B "), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-token"), std::string::npos) << log;
}

TEST(AccessLog, OffWhenAskedTo) {
    ServerProcess server(ServerOptions().with_env("TC_ACCESS_LOG", "0"));
    server.start();
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log().find("[access]"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace tc::api_test
