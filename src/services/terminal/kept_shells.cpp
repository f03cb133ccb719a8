/*
 * Keeps terminal sessions alive after their client leaves, so the client can come back to them.
 * Each kept shell is stored under the SHA-256 digest of a random id, and only the plain id is
 * returned to the caller. detach clears the holder, buffers further output in the shell's ring and
 * starts a grace timer. It also ends the unheld shells that have waited longest once there are
 * more than keep_max. attach gives the shell to a new holder, wakes any grace wait and tells the
 * previous holder to let go. end, forget and stop remove shells and wake their timers, and the
 * timer checks whether the shell is still registered before ending it.
 */
#include "services/terminal/kept_shells.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "services/terminal/terminal_manager.hpp"
#include "utils/hashing.hpp"
#include "utils/logging.hpp"

namespace tc::terminal {

namespace {

const std::shared_ptr<spdlog::logger>& kept_logger() {
    static const auto instance = log::get("terminal_manager");
    return instance;
}

}  // namespace

std::string new_keep_id() { return random_hex(16); }

std::string KeptShells::keep(async::EventLoop& loop, const std::string& key, std::shared_ptr<TerminalSession> session,
                             std::uint64_t holder, std::function<void()> let_go) {
    std::string id = new_keep_id();
    auto shell = std::make_shared<KeptShell>(loop, key, std::move(session), settings_.replay_bytes);
    shell->holder = holder;
    shell->let_go = std::move(let_go);
    // Only the digest is a key, so find must hash the id again to look a shell up.
    shells_[sha256_hex(id)] = std::move(shell);
    return id;
}

std::shared_ptr<KeptShell> KeptShells::find(const std::string& id) const {
    auto found = shells_.find(sha256_hex(id));
    return found == shells_.end() ? nullptr : found->second;
}

void KeptShells::attach(const std::shared_ptr<KeptShell>& shell, std::uint64_t holder, std::function<void()> let_go) {
    // The previous holder is told to let go only after the new one is installed, so its callback
    // already sees the new state.
    std::function<void()> previous = std::move(shell->let_go);
    const bool held = shell->holder != 0;
    shell->holder = holder;
    shell->let_go = std::move(let_go);
    shell->session->set_output_sink(nullptr);  // the new holder reads the queue from here on
    // Wakes a pending grace wait early; that wait then sees a holder and returns without ending
    // the shell.
    shell->grace_over.wake();
    if (held && previous) previous();
}

void KeptShells::detach(async::EventLoop& loop, const std::shared_ptr<KeptShell>& shell) {
    shell->holder = 0;
    shell->let_go = nullptr;
    shell->left_at = std::chrono::steady_clock::now();
    // Each detach gets a new turn number, so a timer started by an earlier detach sees a mismatch
    // and leaves the shell alone.
    const std::uint64_t turn = ++shell->detached;
    std::weak_ptr<KeptShell> weak = shell;
    // The sink holds only a weak pointer, so buffered output never keeps a shell alive.
    shell->session->set_output_sink([weak](std::string chunk) {
        if (auto kept = weak.lock()) kept->ring.append(chunk);
    });
    kept_logger()->info("Terminal {} kept for {}s for its client to come back", shell->key, settings_.keep.count());
    loop.spawn(end_after_grace(loop, shell, turn));
    // Beyond the limit, the shells kept alone longest go first.
    while (kept_alone() > settings_.keep_max) {
        std::shared_ptr<KeptShell> oldest;
        for (const auto& [digest, candidate] : shells_) {
            if (candidate->holder == 0 && (!oldest || candidate->left_at < oldest->left_at)) oldest = candidate;
        }
        if (!oldest) break;
        end(loop, oldest, "more shells kept than allowed");
    }
}

std::size_t KeptShells::kept_alone() const {
    std::size_t count = 0;
    for (const auto& [digest, shell] : shells_) count += shell->holder == 0 ? 1 : 0;
    return count;
}

async::Task<void> KeptShells::end_after_grace(async::EventLoop& loop, std::shared_ptr<KeptShell> shell,
                                             std::uint64_t turn) {
    const std::optional<Wakeup::Duration> grace = std::chrono::duration_cast<Wakeup::Duration>(settings_.keep);
    co_await shell->grace_over.wait(grace);
    // Taken back, left again (a newer timer runs), ended or stopped meanwhile: not ours to end.
    if (shell->holder != 0 || shell->detached != turn || manager_.stopping()) co_return;
    bool registered = false;
    // A shell that was forgotten or stopped is no longer in shells_, so it is never ended twice.
    for (const auto& [digest, candidate] : shells_) registered = registered || candidate == shell;
    if (registered) end(loop, shell, "not taken back in time");
}

void KeptShells::forget(KeptShell& shell) {
    for (auto it = shells_.begin(); it != shells_.end(); ++it) {
        if (it->second.get() == &shell) {
            // Moved out before the erase, so the shell stays alive while its timer is woken.
            std::shared_ptr<KeptShell> held = std::move(it->second);
            shells_.erase(it);
            held->grace_over.wake();  // its grace timer, if one waits, has nothing left to do
            return;
        }
    }
}

void KeptShells::end(async::EventLoop& loop, const std::shared_ptr<KeptShell>& shell, const char* why) {
    forget(*shell);
    // Logged only for an unheld shell.
    if (shell->holder == 0) kept_logger()->info("Kept terminal {} ended: {}", shell->key, why);
    loop.spawn(manager_.close_session(shell->key));
}

void KeptShells::stop() {
    std::vector<std::shared_ptr<KeptShell>> all;
    for (auto& [digest, shell] : shells_) all.push_back(shell);
    // Cleared before waking, so each woken timer finds its shell unregistered and ends nothing.
    shells_.clear();
    for (auto& shell : all) shell->grace_over.wake();
}

}  // namespace tc::terminal
