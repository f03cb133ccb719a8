/*
 * Keeps the terminal sessions keyed by id, along with the kept shells that hold some of them. A
 * session leaves the map before its close is awaited, so during that close get_session and a
 * second close_session already find nothing. Once close_all_for_stop has set stopping_,
 * create_session still registers sessions but starts no shell.
 */
#include "services/terminal/terminal_manager.hpp"

#include <utility>

namespace tc::terminal {

TerminalManager terminal_manager;

async::Task<std::shared_ptr<TerminalSession>> TerminalManager::create_session(async::EventLoop& loop,
                                                                              std::string session_id, int cols,
                                                                              int rows,
                                                                              std::optional<std::string> shell) {
    // The earlier session under this id is fully closed before the new one is built.
    if (sessions_.contains(session_id)) co_await close_session(session_id);
    auto session = std::make_shared<TerminalSession>(loop, cols, rows, std::move(shell));
    if (!stopping_) session->start();
    sessions_[session_id] = session;
    co_return session;
}

std::shared_ptr<TerminalSession> TerminalManager::get_session(const std::string& session_id) const {
    auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : found->second;
}

async::Task<void> TerminalManager::close_session(std::string session_id) {
    auto found = sessions_.find(session_id);
    if (found == sessions_.end()) co_return;
    std::shared_ptr<TerminalSession> session = std::move(found->second);
    sessions_.erase(found);
    co_await session->close();
}

async::Task<void> TerminalManager::close_all() {
    // Iterates a copy of the ids, because each close erases from sessions_.
    for (const std::string& session_id : session_ids()) co_await close_session(session_id);
}

void TerminalManager::close_all_for_stop(async::EventLoop& loop) {
    stopping_ = true;
    kept_.stop();  // their sessions are among those closed here
    // Spawned rather than awaited, so all the closes run at the same time.
    for (const std::string& session_id : session_ids()) loop.spawn(close_session(session_id));
}

std::vector<std::string> TerminalManager::session_ids() const {
    std::vector<std::string> ids;
    ids.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) ids.push_back(id);
    return ids;
}

}  // namespace tc::terminal
