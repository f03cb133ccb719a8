#pragma once
// Shells that outlive their connection for a while, so that a page reloaded or a network
// that dropped does not end what ran in them. A connection that asks for it gets a kept shell
// and an id (128 random bits) by which a later connection takes the shell back; while no
// connection holds it, its output goes on being read into the shell's replay ring (the
// program never blocks on a full terminal) and its grace period runs. One connection holds a
// shell at a time: taking it back from another asks that one to let go.
//
// The ids are secrets like the token: never logged, and looked up by their digest, so the
// time a lookup takes tells nothing of the ids kept. Loop thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/event_loop.hpp"
#include "services/terminal/output_ring.hpp"
#include "services/terminal/terminal_session.hpp"
#include "services/terminal/terminal_settings.hpp"
#include "services/terminal/wakeup.hpp"

namespace tc::terminal {

class TerminalManager;

struct KeptShell {
    KeptShell(async::EventLoop& loop, std::string session_key, std::shared_ptr<TerminalSession> shell,
              std::size_t replay_bytes)
        : key(std::move(session_key)), session(std::move(shell)), ring(replay_bytes), grace_over(loop) {}

    std::string key;  // the session's id in the manager (not the secret id)
    std::shared_ptr<TerminalSession> session;
    OutputRing ring;
    std::uint64_t holder = 0;              // the connection holding it; 0 while kept alone
    std::function<void()> let_go;          // asks the holder to end its connection
    std::uint64_t detached = 0;            // counts the times it was left, for its grace timers
    std::chrono::steady_clock::time_point left_at;
    Wakeup grace_over;
};

class KeptShells {
public:
    explicit KeptShells(TerminalManager& manager) : manager_(manager) {}

    void configure(const TerminalSettings& settings) { settings_ = settings; }
    const TerminalSettings& settings() const { return settings_; }

    // Keeps the session registered under `key`, held by connection `holder`; returns its id.
    std::string keep(async::EventLoop& loop, const std::string& key, std::shared_ptr<TerminalSession> session,
                     std::uint64_t holder, std::function<void()> let_go);
    // The kept shell of an id, or null (unknown, ended, or past its grace period).
    std::shared_ptr<KeptShell> find(const std::string& id) const;
    // Connection `holder` takes the shell: a connection holding it now is asked to let go.
    void attach(const std::shared_ptr<KeptShell>& shell, std::uint64_t holder, std::function<void()> let_go);
    // The holder's connection has gone: the shell is kept alone for the grace period. The
    // oldest shells kept alone are ended beyond the limit.
    void detach(async::EventLoop& loop, const std::shared_ptr<KeptShell>& shell);
    // Forgets the shell (its holder ends its session itself).
    void drop(KeptShell& shell) { forget(shell); }
    // Forgets the shell and ends its session.
    void end(async::EventLoop& loop, const std::shared_ptr<KeptShell>& shell, const char* why);
    // Server stop: forgets every kept shell (the manager closes their sessions with the others).
    void stop();

    std::size_t size() const { return shells_.size(); }
    std::size_t kept_alone() const;

private:
    async::Task<void> end_after_grace(async::EventLoop& loop, std::shared_ptr<KeptShell> shell, std::uint64_t turn);
    void forget(KeptShell& shell);

    TerminalManager& manager_;
    TerminalSettings settings_;
    std::map<std::string, std::shared_ptr<KeptShell>> shells_;  // by the id's digest
};

// 128 random bits from the operating system, as 32 hex digits.
std::string new_keep_id();

}  // namespace tc::terminal
