// Memory taken by a large answer goes back to the system a few seconds after it is sent,
// whatever the heap's fragmentation: the process does not keep its peak.
#include <gtest/gtest.h>

#include <memory>
#include <fstream>
#include <thread>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;

// The most memory the process has held (VmHWM), in kB.
std::size_t high_water_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

HttpResponse query(std::uint16_t port, const std::string& path, const Json& body) {
    return http_post_json(port, "/api/manual-json-operation" + path, body.dump());
}

TEST(MemoryReturn, ResidentSizeComesBackAfterLargeAnswers) {
    if (!MEMORY_FIGURES_HOLD) GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer";
    ServerProcess server;
    server.start();
    // Many small nodes: what a JSONPath answer is built of, spread all over the heap.
    // Set in parts: a body holds 1 MiB at most.
    ASSERT_EQ(query(server.port(), "/set", Json{{"jsonpath", "$.wide"}, {"value", Json::object()}}).status, 200);
    for (const char* part : {"a", "b", "c", "d", "e", "f"}) {
        Json entries = Json::array();
        for (int i = 0; i < 20000; ++i) entries.push_back(Json{{"k", i}, {"name", "e-" + std::to_string(i)}});
        ASSERT_EQ(query(server.port(), "/set", Json{{"jsonpath", std::string("$.wide.") + part}, {"value", entries}}).status,
                  200);
    }
    std::this_thread::sleep_for(3s);  // the resting state with that configuration
    const std::size_t idle_kb = resident_kb(server.pid());
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";  // the peak starts again here

    // Several at once, as a page and a script might ask, read only once all are under way: an
    // answer the client has not read stays in the server, so they overlap even on a busy
    // machine that would otherwise finish one before it starts the next.
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int round = 0; round < 2; ++round) {
        for (const char* expression : {"$.wide", "$.wide.*", "$..name", "$.wide.*[*].k", "$.wide..*", "$..*"}) {
            auto client = std::make_unique<HttpConnection>(server.port(), 60s);
            HttpRequest request("POST", "/api/manual-json-operation/get");
            request.json_body(Json{{"jsonpath", expression}}.dump());
            client->send(request);
            clients.push_back(std::move(client));
        }
    }
    eventually([&] { return high_water_kb(server.pid()) > idle_kb + 20 * 1024; }, 20s);
    int answered = 0;
    for (auto& client : clients) answered += client->read_response().status == 200 ? 1 : 0;
    EXPECT_EQ(answered, 12);
    const std::size_t peak_kb = high_water_kb(server.pid());
    // Otherwise there is nothing to give back and the test says nothing.
    EXPECT_GT(peak_kb, idle_kb + 16 * 1024) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
    EXPECT_TRUE(eventually([&] { return resident_kb(server.pid()) < idle_kb + 16 * 1024; }, 10s))
        << "idle " << idle_kb << " kB, peak " << peak_kb << " kB, after " << resident_kb(server.pid()) << " kB";
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
}

}  // namespace
}  // namespace tc::api_test
