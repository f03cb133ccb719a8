#pragma once
// The HTTP/1.1 listener on the process's event loop: all socket I/O on the loop thread,
// blocking handlers on the loop's pool, keep-alive, time-outs for slow or half-sent requests, and an
// orderly stop on SIGINT/SIGTERM. The only part of the server that sees Beast and Asio.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/event_loop.hpp"
#include "async/task.hpp"
#include "http/application.hpp"

namespace tc::http {

struct ServerSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;
    std::chrono::seconds header_timeout{30};      // a request's header must arrive within this
    std::chrono::seconds body_timeout{300};       // and its body within this
    std::chrono::seconds keep_alive_timeout{75};  // an idle kept-alive connection is closed after this
    std::chrono::seconds shutdown_grace{10};      // busy connections get this long to finish at stop
};

class Server {
public:
    Server(Application& app, ServerSettings settings, async::EventLoop& loop);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Resolves the host, binds and listens. Throws std::runtime_error with a clear text.
    void listen();
    std::uint16_t port() const;
    bool listening_on_loopback() const;

    // Starts the task `job()` once serving starts, then again `pause` after each run has
    // ended, until the server stops. A run in progress at stop is waited for.
    void add_periodic_job(std::string name, std::chrono::milliseconds pause,
                          std::function<async::Task<void>()> job);

    // Serves until SIGINT or SIGTERM, then stops accepting, lets busy connections finish,
    // closes idle ones, waits for running jobs, and returns.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tc::http
