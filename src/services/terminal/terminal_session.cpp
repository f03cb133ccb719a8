/*
 * Runs one shell on a pseudo-terminal and ties it to the event loop: start builds a PtyChild and
 * two descriptor watches, one on the terminal's master side and one on the pidfd that reports the
 * exit. Output is read in bursts, decoded into UTF-8 chunks, and either handed to an output sink
 * or queued for read_output. A queue of OUTPUT_QUEUE_LIMIT bytes pauses reading until consumers
 * bring it down to OUTPUT_QUEUE_RESUME_AT. Input the terminal cannot take at once waits in
 * pending_input_ for write readiness. close ends the shell with SIGHUP and SIGTERM, then SIGKILL,
 * and reaps it or leaves the reaping to a background task.
 */
#include "services/terminal/terminal_session.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "services/terminal/shell.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace tc::terminal {

namespace {

// Reads per readiness report before other work of the loop gets its turn.
constexpr int READS_PER_TURN = 16;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("terminal_manager");
    return instance;
}

std::string error_text(int error) { return std::system_category().message(error); }

// Refuses a new session when its descriptors would cut into the server's reserve.
void check_descriptor_budget() {
    struct rlimit limit {};
    // When the limit cannot be read or is unlimited, the session goes ahead unchecked.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const std::size_t allowed = static_cast<std::size_t>(limit.rlim_cur);
    std::size_t open = 0;
    std::error_code ec;
    // A listing of /proc/self/fd that fails part way also lets the session go ahead.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    if (ec) return;
    // The reserve never takes more than half the limit: with a limit of 64, at most 32 descriptors
    // are set aside.
    const std::size_t reserve = std::min(DESCRIPTOR_RESERVE, allowed / 2);
    if (open + SESSION_DESCRIPTORS + reserve > allowed) {
        throw std::system_error(EMFILE, std::generic_category(),
                                fmt::format("{} of {} file descriptors in use, {} kept for the server", open, allowed,
                                            reserve));
    }
}

// A process that outlived SIGKILL and the wait after it (stuck in the kernel, say) is
// reaped once it has exited, so no zombie stays behind.
async::Task<void> reap_when_exited(async::EventLoop& loop, std::unique_ptr<PtyChild> process) {
    // The watch and the wakeup live in this coroutine's frame, which also owns the process until
    // the loop below sees it reaped.
    async::DescriptorWatch watch(loop, process->pidfd());
    Wakeup exited(loop);
    watch.watch(true, false, [&exited](bool, bool) { exited.wake(); });
    const auto recheck = std::chrono::seconds(5);
    while (!process->reap()) co_await exited.wait(recheck);
}

}  // namespace

TerminalSession::TerminalSession(async::EventLoop& loop, int cols, int rows, std::optional<std::string> shell)
    : loop_(loop), cols_(cols), rows_(rows), shell_(shell_for(shell)), output_ready_(loop), exit_seen_(loop) {}

TerminalSession::~TerminalSession() {
    // Off the loop before the descriptors close; the process itself is killed and reaped by
    // its own destructor.
    terminal_watch_.reset();
    // Only the watches are released here; process_ is destroyed after this body as a member, and
    // its destructor kills and reaps a shell that is still running.
    exit_watch_.reset();
}

bool TerminalSession::start() {
    // A second start, or a start after close, does nothing.
    if (process_ || closed_) return false;
    try {
        check_descriptor_budget();
        const std::string home = home_directory().string();
        PtyOptions options{shell_, shell_environment(cols_, rows_, home), home, rows_, cols_};
        // Everything is built in locals and moved into the members only once all of it has
        // succeeded. If a watch cannot be created, the local process is destroyed, which kills and
        // reaps the new shell.
        auto process = std::make_unique<PtyChild>(options);
        auto terminal_watch = std::make_unique<async::DescriptorWatch>(loop_, process->master());
        auto exit_watch = std::make_unique<async::DescriptorWatch>(loop_, process->pidfd());
        process_ = std::move(process);
        terminal_watch_ = std::move(terminal_watch);
        exit_watch_ = std::move(exit_watch);
        alive_ = true;
        reading_ = true;
        exit_watch_->watch(true, false, [this](bool, bool) { on_process_exit(); });
        update_watch();
        logger()->info("Terminal session started with PID {}", process_->pid());
        return true;
    } catch (const std::exception& e) {
        logger()->error("Failed to start terminal session: {}", e.what());
        return false;
    }
}

// Registers the terminal for reading while output is wanted and not paused, and for writing while
// input waits. With `fresh` the watch is replaced by a new one; if the new one cannot be made, the
// session ends as not alive.
void TerminalSession::update_watch(bool fresh) {
    if (!process_ || process_->master() < 0) return;
    // A full queue pauses the reading; read_output resumes it with a fresh registration.
    if (reading_ && queued_bytes_ >= OUTPUT_QUEUE_LIMIT) paused_ = true;
    const bool want_read = reading_ && !paused_;
    const bool want_write = !pending_input_.empty();
    if (fresh) {
        terminal_watch_.reset();
        watching_read_ = watching_write_ = false;
        try {
            terminal_watch_ = std::make_unique<async::DescriptorWatch>(loop_, process_->master());
        } catch (const std::exception& e) {
            if (alive_) logger()->debug("PTY read error: {}", e.what());
            stop_reading();
            alive_ = false;
            output_ready_.wake();
            return;
        }
    }
    if (!terminal_watch_) return;
    if (want_read == watching_read_ && want_write == watching_write_) return;
    watching_read_ = want_read;
    watching_write_ = want_write;
    if (!want_read && !want_write) {
        terminal_watch_->cancel();
        return;
    }
    terminal_watch_->watch(want_read, want_write, [this](bool readable, bool writable) {
        on_terminal_ready(readable, writable);
    });
}

void TerminalSession::on_terminal_ready(bool readable, bool writable) {
    if (writable) flush_input();
    bool more_waiting = false;
    // more_waiting is true when all 16 reads returned data or the queue filled, so output may
    // still sit in the terminal.
    if (readable && reading_) more_waiting = read_available(READS_PER_TURN);
    // Data left behind is reported again only to a fresh registration.
    update_watch(more_waiting && reading_ && queued_bytes_ < OUTPUT_QUEUE_LIMIT);
}

// Returns true when more output may be waiting (every read returned data, or the queue is full),
// and false once a read found nothing or the output ended.
bool TerminalSession::read_available(int max_reads) {
    for (int i = 0; i < max_reads; ++i) {
        // Full: the terminal's flow control holds the shell until the consumer catches up.
        if (queued_bytes_ >= OUTPUT_QUEUE_LIMIT) return true;
        if (read_once() != ReadResult::data) return false;
    }
    return true;
}

TerminalSession::ReadResult TerminalSession::read_once() {
    char buffer[READ_SIZE];
    ssize_t n;
    do {
        n = ::read(process_->master(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    std::vector<std::string> chunks;
    // The decoder may hold back the first bytes of a character cut by this read; they come out
    // with the next read.
    if (n > 0) {
        decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), chunks);
        queue_chunks(chunks);
        return ReadResult::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::nothing_yet;
    // EIO once no process holds the terminal any more: the end of output, not a failure
    // (the session ends with the shell's exit). Any other failure ends the session now.
    const bool failed = n < 0 && errno != EIO;
    if (failed && alive_) logger()->debug("PTY read error: {}", error_text(errno));
    // Bytes of an unfinished character that are still held become U+FFFD before reading stops.
    decoder_.finish(chunks);
    queue_chunks(chunks);
    stop_reading();
    // On EIO or end of file alive_ stays set, and the session ends when the pidfd reports the
    // exit.
    if (failed) {
        alive_ = false;
        output_ready_.wake();
    }
    return ReadResult::ended;
}

void TerminalSession::queue_chunks(std::vector<std::string>& chunks) {
    if (chunks.empty()) return;
    for (auto& chunk : chunks) {
        if (auto omitted = output_lines_.admit()) {
            logger()->debug("PTY output: {} bytes{}", count_code_points(chunk), LogThrottle::omitted_note(*omitted));
        }
        // With a sink, each chunk is passed on at once and never counted in queued_bytes_, so the
        // queue limit never pauses reading.
        if (output_sink_) {
            output_sink_(std::move(chunk));
            continue;
        }
        queued_bytes_ += chunk.size();
        output_queue_.push_back(std::move(chunk));
    }
    if (!output_queue_.empty()) output_ready_.wake();
}

void TerminalSession::stop_reading() {
    reading_ = false;
    paused_ = false;
    // The write registration stays while input still waits for the terminal.
    if (terminal_watch_ && watching_read_) {
        watching_read_ = false;
        if (watching_write_) {
            terminal_watch_->watch(false, true, [this](bool readable, bool writable) {
                on_terminal_ready(readable, writable);
            });
        } else {
            terminal_watch_->cancel();
        }
    }
}

void TerminalSession::on_process_exit() {
    process_exited_ = true;
    if (process_ && process_->has_exited()) exit_status_ = process_->exit_status();
    if (exit_watch_) exit_watch_->cancel();
    // Output written just before the exit may still wait in the terminal: queue what fits.
    if (reading_ && process_ && process_->master() >= 0) read_available(OUTPUT_QUEUE_LIMIT / READ_SIZE);
    stop_reading();
    alive_ = false;
    output_ready_.wake();
    // exit_seen_ ends a wait_for_exit inside close; output_ready_ ends a read_output that waits
    // for data.
    exit_seen_.wake();
}

bool TerminalSession::write(std::string_view data) {
    // The shell's exit counts at once, before its pidfd has been seen on the loop.
    if (!is_alive() || process_->has_exited()) {
        logger()->warn("Write failed: process not alive");
        return false;
    }
    // Input that would push the backlog past INPUT_BACKLOG_LIMIT is refused whole, and none of it
    // is written.
    if (pending_input_.size() + data.size() > INPUT_BACKLOG_LIMIT) {
        logger()->error("Failed to write to PTY: {} bytes of earlier input are still waiting for the terminal",
                         pending_input_.size());
        return false;
    }
    std::string_view rest = data;
    // Input is written directly only while nothing is pending, so it stays in order behind earlier
    // bytes.
    if (pending_input_.empty()) {
        while (!rest.empty()) {
            const ssize_t n = ::write(process_->master(), rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;  // the rest waits until the terminal is writable
            } else {
                // The call returns false, but bytes already written in this call stay written.
                logger()->error("Failed to write to PTY: {}", error_text(n < 0 ? errno : EIO));
                return false;
            }
        }
    }
    if (!rest.empty()) {
        pending_input_.append(rest);
        update_watch();
    }
    if (auto omitted = input_lines_.admit()) {
        logger()->debug("Wrote {} bytes to PTY{}", count_code_points(data), LogThrottle::omitted_note(*omitted));
    }
    return true;
}

void TerminalSession::flush_input() {
    if (!process_ || process_->master() < 0) return;
    std::size_t written = 0;
    while (written < pending_input_.size()) {
        const ssize_t n = ::write(process_->master(), pending_input_.data() + written, pending_input_.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            logger()->error("Failed to write to PTY: {}", error_text(n < 0 ? errno : EIO));
            // A hard error drops all the pending input, not only the part that failed.
            pending_input_.clear();
            return;
        }
    }
    pending_input_.erase(0, written);
}

bool TerminalSession::resize(long long cols, long long rows) {
    if (!process_) return false;
    try {
        // PtyChild takes rows first. cols_ and rows_ change only after the size has been set, so a
        // refused size leaves them as they were.
        process_->set_window_size(rows, cols);
    } catch (const std::exception& e) {
        logger()->error("Failed to resize PTY: {}", e.what());
        return false;
    }
    cols_ = static_cast<int>(cols);
    rows_ = static_cast<int>(rows);
    return true;
}

async::Task<std::optional<std::string>> TerminalSession::read_output(std::optional<Duration> max_wait) {
    // Nothing more can come once the shell has exited or the session is closed (or never
    // started); until then the wait ends with a chunk, the exit, the close or an interrupt.
    if (output_queue_.empty() && process_ && !process_exited_ && !closed_) co_await output_ready_.wait(max_wait);
    if (output_queue_.empty()) co_return std::nullopt;
    std::string chunk = std::move(output_queue_.front());
    output_queue_.pop_front();
    queued_bytes_ -= chunk.size();
    // Reading resumes only once the queue is down to OUTPUT_QUEUE_RESUME_AT, not just below the
    // limit, so it does not pause again after each chunk.
    if (paused_ && reading_ && queued_bytes_ <= OUTPUT_QUEUE_RESUME_AT) {
        paused_ = false;
        update_watch(true);
    }
    co_return chunk;
}

void TerminalSession::interrupt_read_output() { output_ready_.wake(); }

// Puts a chunk back at the front and counts it again. It does not pause reading itself;
// update_watch does that on its next call.
void TerminalSession::unread(std::string chunk) {
    queued_bytes_ += chunk.size();
    output_queue_.push_front(std::move(chunk));
}

void TerminalSession::set_output_sink(std::function<void(std::string)> sink) {
    output_sink_ = std::move(sink);
    if (!output_sink_) return;
    // Queued chunks reach the sink first, in order, before any new output.
    while (!output_queue_.empty()) {
        output_sink_(std::move(output_queue_.front()));
        output_queue_.pop_front();
    }
    queued_bytes_ = 0;
    if (paused_ && reading_) {
        paused_ = false;
        update_watch(true);
    }
}

bool TerminalSession::is_alive() { return alive_ && process_ && !process_exited_; }

std::optional<int> TerminalSession::exit_status() const {
    if (exit_status_) return exit_status_;
    return process_ ? process_->exit_status() : std::nullopt;
}

std::optional<pid_t> TerminalSession::pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
}

async::Task<bool> TerminalSession::wait_for_exit(PtyChild& process, Duration limit) {
    // Waits up to `limit` for on_process_exit, which the exit watch still calls during close, then
    // checks the process itself.
    if (!process_exited_ && !process.has_exited()) co_await exit_seen_.wait(limit);
    co_return process_exited_ || process.has_exited();
}

async::Task<void> TerminalSession::close() {
    // The flags are set first, so no callback reads or writes the terminal while the shell is
    // being ended.
    closed_ = true;
    alive_ = false;
    reading_ = false;
    paused_ = false;
    pending_input_.clear();
    output_sink_ = nullptr;
    if (terminal_watch_) terminal_watch_->cancel();  // neither read nor written any more
    watching_read_ = watching_write_ = false;
    output_ready_.wake();
    if (process_) {
        std::unique_ptr<PtyChild> process = std::move(process_);  // a later close finds none
        try {
            // Both signals go to the whole process group, so the programs the shell started get
            // them too.
            process->signal_group(SIGHUP);
            process->signal_group(SIGTERM);
            const bool ended = co_await wait_for_exit(*process, TERMINATE_WAIT);
            // Without an exit after TERMINATE_WAIT, SIGKILL follows, with up to KILL_WAIT more.
            if (!ended) {
                process->signal_group(SIGKILL);
                co_await wait_for_exit(*process, KILL_WAIT);
            }
        } catch (const std::exception& e) {
            logger()->debug("Error during process cleanup: {}", e.what());
        }
        // The watches are released before the terminal closes, so none is left on a closed
        // descriptor.
        terminal_watch_.reset();
        exit_watch_.reset();
        watching_read_ = watching_write_ = false;
        process->close_terminal();
        const bool reaped = process->reap();
        if (!exit_status_) exit_status_ = process->exit_status();
        // A process that is not reaped yet passes to reap_when_exited, which owns it until the
        // reap succeeds.
        if (!reaped) {
            try {
                loop_.spawn(reap_when_exited(loop_, std::move(process)));
            } catch (const std::exception& e) {
                logger()->debug("Error during process cleanup: {}", e.what());
            }
        }
    }
    // Queued output is discarded; a later read_output finds the queue empty and does not wait.
    output_queue_.clear();
    queued_bytes_ = 0;
    logger()->info("Terminal session closed");
}

}  // namespace tc::terminal
