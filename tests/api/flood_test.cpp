// Floods from clients without a token: stalled bodies, idle connections past the
// descriptor limit. Memory and descriptors stay bounded and /health keeps answering.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;

void expect_healthy(std::uint16_t port) {
    HttpResponse answer = http_get(port, "/health");
    EXPECT_EQ(answer.status, 200);
}

// Each connection declares a 1 MiB body on POST /api/auth, sends 32 KiB of it and stalls.
TEST(Floods, StalledBodiesHoldBoundedMemoryAndGiveItBack) {
    ServerProcess server;
    server.start();
    expect_healthy(server.port());
    const std::size_t idle_kb = resident_kb(server.pid());

    const std::string header =
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1048576\r\n\r\n";
    const std::string part(32 * 1024, ' ');
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (int i = 0; i < 2000; ++i) {
        flood.push_back(std::make_unique<HttpConnection>(server.port()));
        flood.back()->send_raw(header + part);
    }
    expect_healthy(server.port());
    const std::size_t peak_kb = resident_kb(server.pid());
    if (MEMORY_FIGURES_HOLD) {
        // The shared body budget (64 MiB) and small per-connection buffers bound it.
        EXPECT_LT(peak_kb, idle_kb + 160 * 1024) << "idle " << idle_kb << " kB, flooded " << peak_kb << " kB";
    }

    flood.clear();
    if (MEMORY_FIGURES_HOLD) {
        EXPECT_TRUE(eventually([&] { return resident_kb(server.pid()) < idle_kb + 16 * 1024; }, 10s))
            << "idle " << idle_kb << " kB, peak " << peak_kb << " kB, after " << resident_kb(server.pid()) << " kB";
    }
    expect_healthy(server.port());
    EXPECT_EQ(server.stop(), 0) << server.describe();
}

// More idle connections than the process may open files: the longest idle make room, so
// /health is served at once and accepting never fails for want of descriptors.
TEST(Floods, IdleConnectionsPastTheDescriptorLimit) {
    ServerProcess server(ServerOptions().with_open_file_limit(1024));
    server.start();
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<HttpConnection>(server.port()));
    for (int i = 0; i < 5; ++i) expect_healthy(server.port());
    // The first ones were closed to make room; the newest are still open.
    EXPECT_TRUE(idle.front()->peer_closed(5s));
    EXPECT_FALSE(idle.back()->peer_closed(0ms));
    const std::string log = server.log();
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << server.describe();
    EXPECT_EQ(log.find("Accept failed"), std::string::npos) << server.describe();
    EXPECT_EQ(server.stop(), 0) << server.describe();
}

}  // namespace
}  // namespace tc::api_test
