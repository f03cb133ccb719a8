#pragma once
// The terminal sessions of the process, by id. `terminal_manager` is the one instance; it
// exists from program start. Loop thread only.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "async/task.hpp"
#include "services/terminal/kept_shells.hpp"
#include "services/terminal/terminal_session.hpp"

namespace tc::terminal {

class TerminalManager {
public:
    // Closes a session already registered under `session_id` first, then constructs, starts
    // and registers a new one. A session whose shell did not start is registered and
    // returned all the same (not alive). Once the server is stopping, no shell is started.
    async::Task<std::shared_ptr<TerminalSession>> create_session(async::EventLoop& loop, std::string session_id,
                                                                 int cols = 80, int rows = 24,
                                                                 std::optional<std::string> shell = std::nullopt);
    // The registered session, or null.
    std::shared_ptr<TerminalSession> get_session(const std::string& session_id) const;
    // Removes the session and closes it; an id that is not registered is ignored.
    async::Task<void> close_session(std::string session_id);
    // Closes the sessions registered now, one after the other.
    async::Task<void> close_all();

    // Server stop: no shell starts from now on, and every session registered now is closed,
    // all at once (each in its own order and time bounds).
    void close_all_for_stop(async::EventLoop& loop);
    bool stopping() const { return stopping_; }

    std::vector<std::string> session_ids() const;
    std::size_t size() const { return sessions_.size(); }

    // The shells kept past their connection (kept_shells.hpp).
    KeptShells& kept() { return kept_; }

private:
    KeptShells kept_{*this};
    std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
    bool stopping_ = false;
};

extern TerminalManager terminal_manager;

// When the process is told to stop (SIGINT, SIGTERM or SIGHUP, like the HTTP server),
// terminal_manager ends every shell at once, so none waits for its connection's turn.
void close_terminals_at_stop(async::EventLoop& loop);

}  // namespace tc::terminal
