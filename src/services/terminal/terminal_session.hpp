#pragma once
// One shell of the server's user on a pseudo-terminal of its own: started, fed with
// keystrokes, resized, read from, and ended in order (SIGKILL as the last resort).
//
// All of it runs on the event loop, without a thread per session: the terminal is read when
// it is readable and written when it is writable (DescriptorWatch, which unlike a plain
// readiness wait can be cancelled when the session closes), and the shell's exit is noticed
// through its pidfd. Output waits in a bounded queue: once about OUTPUT_QUEUE_LIMIT bytes
// wait there, the terminal is not read until the consumer has taken some, so a shell that
// prints without end (`yes`, `cat` of a huge file) is held by the terminal's own flow
// control instead of growing the server's memory, while its input still gets through.
//
// Loop thread only.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/descriptor_watch.hpp"
#include "async/event_loop.hpp"
#include "async/task.hpp"
#include "services/terminal/output_decoder.hpp"
#include "services/terminal/pty_child.hpp"
#include "services/terminal/wakeup.hpp"
#include "utils/log_throttle.hpp"

namespace tc::terminal {

using namespace std::chrono_literals;

// Bytes of decoded output that may wait for the consumer before reading pauses.
inline constexpr std::size_t OUTPUT_QUEUE_LIMIT = 1 << 20;
// A paused session reads again once its queue is down to this: resuming at every chunk taken
// would cost a fresh registration of the terminal per chunk while a program prints at full speed.
inline constexpr std::size_t OUTPUT_QUEUE_RESUME_AT = OUTPUT_QUEUE_LIMIT / 2;
// Bytes of input that may wait for the terminal to take them; a write beyond is refused.
inline constexpr std::size_t INPUT_BACKLOG_LIMIT = 1 << 20;
// Bytes asked of the terminal per read (a read yields at most this many characters).
inline constexpr std::size_t READ_SIZE = 4096;
// read_output's default wait.
inline constexpr std::chrono::milliseconds READ_OUTPUT_WAIT = 100ms;
// Descriptors a session holds: the terminal's master side and the shell's pidfd.
inline constexpr std::size_t SESSION_DESCRIPTORS = 2;
// Descriptors left for the server's own files, pipes and children (like the HTTP server's
// reserve; half the limit when that is smaller): a shell that would cut into them is not
// started, so a crowd of terminals cannot starve the store's git runs or the file manager.
inline constexpr std::size_t DESCRIPTOR_RESERVE = 128;
// How long close() waits for the shell after the termination request, and after SIGKILL.
inline constexpr std::chrono::milliseconds TERMINATE_WAIT = 2000ms;
inline constexpr std::chrono::milliseconds KILL_WAIT = 1000ms;

class TerminalSession {
public:
    using Duration = std::chrono::steady_clock::duration;

    // A session without a process yet. The shell is `shell` when given, else the login shell
    // (shell.hpp).
    TerminalSession(async::EventLoop& loop, int cols = 80, int rows = 24,
                    std::optional<std::string> shell = std::nullopt);
    // A process still held is killed with its process group.
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Starts the shell: its path alone as the argument vector (interactive because its input
    // is a terminal, not a login shell), this server's environment with TERM, COLUMNS, LINES
    // and HOME set, the home directory as working directory, the window `rows` by `cols`.
    // Returns false (and logs why) when it cannot be started.
    bool start();

    // Passes keystrokes to the shell without waiting: what the terminal cannot take now is
    // kept, in order, and written as it becomes writable. False when the session is not
    // alive (is_alive) or the write failed.
    bool write(std::string_view data);

    // Sets the window size (no range check beyond what the terminal can hold). False
    // without a process, or when the size was refused (the stored size stays).
    bool resize(long long cols, long long rows);

    // The next chunk of output (valid UTF-8, at most MAX_CHUNK_CHARS characters). Waits up
    // to `max_wait` (none: until a chunk, the shell's exit, close() or interrupt_read_output)
    // and returns nothing when no chunk came; returns at once when nothing more can come
    // (the shell has exited, or the session is closed or never started).
    async::Task<std::optional<std::string>> read_output(std::optional<Duration> max_wait = READ_OUTPUT_WAIT);
    // Ends a read_output that is waiting now, empty-handed.
    void interrupt_read_output();
    // Puts a chunk taken by read_output back at the head of the queue (a reader that was
    // stopped after taking it hands it to the next one).
    void unread(std::string chunk);

    // While a sink is set, every chunk goes to it instead of the queue (chunks waiting in the
    // queue first), so reading never pauses: a shell without a reader keeps printing. An
    // empty function puts chunks into the queue again.
    void set_output_sink(std::function<void(std::string)> sink);

    // Started, still reading, and the shell process still runs (as its pidfd reported on the
    // loop: no system call, so that callers may ask once per chunk).
    bool is_alive();
    // How the shell ended (its exit status, or 128 plus the signal), once that was seen.
    std::optional<int> exit_status() const;

    // Ends the session, in this order: writes are refused and reading stops; the shell's
    // process group gets SIGHUP (what a terminal hang-up sends: an interactive shell ends and
    // hangs up its jobs) and then SIGTERM (for programs that ignore the hang-up); after
    // TERMINATE_WAIT without an exit it gets SIGKILL and KILL_WAIT more; the terminal is
    // closed and the process forgotten; queued output is discarded. Never fails; may be
    // called again (it then only logs again).
    async::Task<void> close();

    int cols() const { return cols_; }
    int rows() const { return rows_; }
    const std::string& shell() const { return shell_; }
    // The shell's process id while a process is held.
    std::optional<pid_t> pid() const;
    std::size_t queued_bytes() const { return queued_bytes_; }

private:
    enum class ReadResult { data, nothing_yet, ended };

    // Watches the terminal for what is wanted now: reading while it goes on and the queue has
    // room, writing while input waits. `fresh` registers the terminal anew, so that data
    // already waiting is reported (readiness is reported as it changes, not as it stays).
    void update_watch(bool fresh = false);
    void on_terminal_ready(bool readable, bool writable);
    // Reads until the terminal has nothing more for now, the queue is full or `max_reads`
    // reads were made; returns whether data may still be waiting.
    bool read_available(int max_reads);
    ReadResult read_once();
    void queue_chunks(std::vector<std::string>& chunks);
    void flush_input();
    void on_process_exit();
    void stop_reading();
    async::Task<bool> wait_for_exit(PtyChild& process, Duration limit);

    async::EventLoop& loop_;
    int cols_;
    int rows_;
    std::string shell_;

    std::unique_ptr<PtyChild> process_;
    std::unique_ptr<async::DescriptorWatch> terminal_watch_;
    std::unique_ptr<async::DescriptorWatch> exit_watch_;
    bool watching_read_ = false;
    bool watching_write_ = false;

    bool alive_ = false;
    bool closed_ = false;
    // Per-chunk debug lines: at most one a second each, or `yes` would flood the log.
    LogThrottle output_lines_;
    LogThrottle input_lines_;
    bool reading_ = false;
    bool paused_ = false;  // reading stopped by a full queue while data may be waiting
    bool process_exited_ = false;
    OutputDecoder decoder_;
    std::deque<std::string> output_queue_;
    std::size_t queued_bytes_ = 0;
    std::string pending_input_;
    std::function<void(std::string)> output_sink_;
    std::optional<int> exit_status_;  // kept past close(), which forgets the process

    Wakeup output_ready_;  // a chunk came, the session ended, or the wait was interrupted
    Wakeup exit_seen_;     // the shell exited (close() waits for it)
};

}  // namespace tc::terminal
