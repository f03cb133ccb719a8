// Client side of the HTTP benchmark's connection and flood figures. For one scenario it
// opens connections against a running server, reads the server's memory (/proc/<pid>),
// times /health on fresh connections meanwhile, and prints one machine-readable line:
//   BENCH <scenario> rss_growth_kb <n> health_max_ms <x> health_p99_ms <y> after_kb <n>
//
// Usage: bench_http_clients <port> <server pid> <scenario> [count]
//   idle        count keep-alive connections, each after one answered request
//   websockets  count open WebSockets on /ws/echo (the test server)
//   bodies      count connections declaring a 1 MiB body on POST /api/auth, sending 32 KiB, stalling
//   connect     count connections that send nothing (past a descriptor limit, say)
//   hosts       refused requests with an 8 KB Host header, sent for 3 s (count: parallel senders)
//   framing     requests with a Transfer-Encoding that does not end in chunked, for 3 s
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "websocket_client.hpp"

namespace {

using namespace tc::api_test;
using Clock = std::chrono::steady_clock;

std::size_t resident_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

struct Latency {
    double max_ms = 0;
    double p99_ms = 0;
};

// /health on a fresh connection, again and again for `duration`.
Latency time_health(std::uint16_t port, std::chrono::milliseconds duration) {
    std::vector<double> samples;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        try {
            HttpResponse answer = http_get(port, "/health");
            if (answer.status != 200) samples.push_back(1e9);
        } catch (const std::exception&) {
            samples.push_back(1e9);  // no answer counts as endless
            continue;
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(samples.begin(), samples.end());
    Latency latency;
    if (!samples.empty()) {
        latency.max_ms = samples.back();
        latency.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return latency;
}

// Sends `request` over fresh connections from `senders` threads for 3 s, reading answers.
Latency hammer(std::uint16_t port, const std::string& request, int senders) {
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; ++i) {
        threads.emplace_back([&] {
            while (running) {
                try {
                    HttpConnection connection(port, std::chrono::seconds(2));
                    connection.send_raw(request);
                    connection.read_response();
                } catch (const std::exception&) {
                }
            }
        });
    }
    Latency latency = time_health(port, std::chrono::seconds(3));
    running = false;
    for (auto& thread : threads) thread.join();
    return latency;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <port> <server pid> <scenario> [count]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int pid = std::stoi(argv[2]);
    const std::string scenario = argv[3];
    const int count = argc > 4 ? std::stoi(argv[4]) : 1000;

    const std::size_t before_kb = resident_kb(pid);
    std::vector<std::unique_ptr<HttpConnection>> connections;
    std::vector<std::unique_ptr<WebSocketClient>> sockets;
    Latency latency;
    if (scenario == "idle") {
        for (int i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<HttpConnection>(port));
            connections.back()->send(HttpRequest("GET", "/health"));
            connections.back()->read_response();
        }
    } else if (scenario == "websockets") {
        for (int i = 0; i < count; ++i) sockets.push_back(std::make_unique<WebSocketClient>(port, "/ws/echo"));
    } else if (scenario == "bodies") {
        const std::string start =
            "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 1048576\r\n\r\n" + std::string(32 * 1024, ' ');
        for (int i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<HttpConnection>(port));
            connections.back()->send_raw(start);
        }
    } else if (scenario == "connect") {
        for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<HttpConnection>(port));
    } else if (scenario == "hosts") {
        latency = hammer(port, "GET /status HTTP/1.1\r\nHost: " + std::string(8192, 'h') + ".example\r\n\r\n", count);
    } else if (scenario == "framing") {
        latency = hammer(port, "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n{}", count);
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    if (!connections.empty() || !sockets.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        latency = time_health(port, std::chrono::seconds(2));
    }
    const std::size_t during_kb = resident_kb(pid);
    connections.clear();
    sockets.clear();
    // Long enough for the server to notice the closed connections and give memory back.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::size_t after_kb = resident_kb(pid);
    std::printf("BENCH %s rss_growth_kb %ld health_max_ms %.1f health_p99_ms %.1f after_kb %ld\n", scenario.c_str(),
                static_cast<long>(during_kb) - static_cast<long>(before_kb), latency.max_ms, latency.p99_ms,
                static_cast<long>(after_kb) - static_cast<long>(before_kb));
    return 0;
}
