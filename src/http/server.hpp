#pragma once
// The HTTP/1.1 and WebSocket listener on the process's event loop: all socket I/O on the loop
// thread, blocking handlers on the loop's pool, keep-alive, idle time-outs per read and per
// write, bounded memory and connections, and an orderly stop on SIGINT, SIGTERM or SIGHUP.
// Beast and Asio stay inside its .cpp files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/event_loop.hpp"
#include "async/task.hpp"
#include "http/application.hpp"
#include "http/tls_credentials.hpp"

namespace tc::http {

struct ServerSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;
    std::chrono::seconds header_timeout{30};      // a request's header must arrive within this
    std::chrono::seconds idle_timeout{60};        // each read of a body and each write may wait this long
    std::chrono::seconds keep_alive_timeout{75};  // an idle kept-alive connection is closed after this
    std::chrono::seconds shutdown_grace{10};      // busy connections get this long to finish at stop
    // Buffered bodies of all connections together hold at most this much; a request that
    // finds no room waits up to body_budget_wait, then gets 503.
    std::size_t body_budget_bytes = 64u << 20;
    std::chrono::seconds body_budget_wait{10};
    // Open connections are capped here and below the open-file limit minus a reserve kept for
    // the server's own files and children. Past the cap the longest idle connection is closed,
    // or the new one when none is idle.
    std::size_t max_connections = 4096;
    std::size_t descriptor_reserve = 128;
    bool access_log = true;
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

    // From now on the listener speaks TLS only, with these credentials (reloaded by their
    // owner; each new connection takes the current ones).
    void use_tls(std::shared_ptr<TlsCredentials> credentials);
    bool serves_tls() const;

    // Starts the task `job()` once serving starts, then again `pause` after each run has
    // ended, until the server stops. A run in progress at stop is waited for.
    void add_periodic_job(std::string name, std::chrono::milliseconds pause,
                          std::function<async::Task<void>()> job);

    // Serves until SIGINT, SIGTERM or SIGHUP, then stops accepting, lets busy connections
    // finish, closes idle ones, waits for running jobs, and returns.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises the soft open-file limit to the hard limit; returns the soft limit now in force.
std::size_t raise_open_file_limit();

}  // namespace tc::http
