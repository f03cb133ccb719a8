// Running a program to its end from a worker thread: one poll loop over the child's
// input, both output pipes and its pidfd, with an optional time limit.
#include "child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "child_process_spawn.hpp"

namespace tc {
namespace {

using namespace child_process_detail;
using Clock = std::chrono::steady_clock;

// After the time limit's SIGKILL, output pipes still held open by a process outside the
// group are abandoned after this long.
constexpr std::chrono::milliseconds PIPE_GRACE_AFTER_KILL{2000};

// Blocks SIGPIPE in this thread while writing to the child's input, and discards a
// SIGPIPE raised meanwhile, so a child that exits without reading cannot kill the server.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t previous_;
    bool was_pending_ = false;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    const pid_t pid =
        spawn_child(argv, options, input.read_end.get(), output.write_end.get(), errors.write_end.get());
    ChildWaiter child(pid);
    input.read_end.reset();
    output.write_end.reset();
    errors.write_end.reset();

    Fd stdin_fd = std::move(input.write_end);
    Fd stdout_fd = std::move(output.read_end);
    Fd stderr_fd = std::move(errors.read_end);
    ProcessResult result;
    std::string_view pending_input = options.stdin_data;
    SigpipeGuard sigpipe_guard;
    try {
        set_nonblocking(stdout_fd.get());
        set_nonblocking(stderr_fd.get());
        if (pending_input.empty()) {
            stdin_fd.reset();
        } else {
            set_nonblocking(stdin_fd.get());
        }

        const bool limited = options.timeout.count() > 0;
        Clock::time_point deadline = Clock::now() + options.timeout;
        bool killed = false;
        while (true) {
            // Asked once per round: a second, later answer could say "exited" after the
            // first said "running", leaving nothing to poll but the time limit.
            const bool exited = child.has_exited();
            if (exited && !stdout_fd.open() && !stderr_fd.open()) break;
            pollfd fds[4];
            nfds_t count = 0;
            auto watch = [&](int fd, short events) {
                fds[count] = pollfd{fd, events, 0};
                return count++;
            };
            const nfds_t in_index = stdin_fd.open() ? watch(stdin_fd.get(), POLLOUT) : 4;
            const nfds_t out_index = stdout_fd.open() ? watch(stdout_fd.get(), POLLIN) : 4;
            const nfds_t err_index = stderr_fd.open() ? watch(stderr_fd.get(), POLLIN) : 4;
            if (!exited && child.pidfd() >= 0) watch(child.pidfd(), POLLIN);

            int wait_ms = -1;
            if (child.pidfd() < 0) wait_ms = 50;
            if (limited) {
                const auto now = Clock::now();
                if (now >= deadline) {
                    if (killed) {
                        break;  // only processes outside the group hold the pipes now
                    }
                    child.signal_group(SIGKILL);
                    killed = true;
                    result.timed_out = true;
                    deadline = now + PIPE_GRACE_AFTER_KILL;
                    continue;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
            }

            const int ready = ::poll(fds, count, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "poll");
            }
            if (in_index < count && fds[in_index].revents != 0) {
                if ((fds[in_index].revents & POLLOUT) != 0) {
                    const ssize_t n = ::write(stdin_fd.get(), pending_input.data(), pending_input.size());
                    if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
                    if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) stdin_fd.reset();
                } else {
                    stdin_fd.reset();  // the child closed its input
                }
            }
            const std::size_t limit = options.max_output_bytes;
            if (out_index < count && fds[out_index].revents != 0 &&
                !drain(stdout_fd.get(), result.stdout_text, limit, result.stdout_dropped)) {
                stdout_fd.reset();
            }
            if (err_index < count && fds[err_index].revents != 0 &&
                !drain(stderr_fd.get(), result.stderr_text, limit, result.stderr_dropped)) {
                stderr_fd.reset();
            }
        }
    } catch (...) {
        child.signal_group(SIGKILL);
        child.reap(result);
        throw;
    }
    stdin_fd.reset();
    child.reap(result);
    if (result.timed_out) result.exit_code = -1;
    return result;
}

std::string describe_command(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& argument : argv) {
        if (!text.empty()) text.push_back(' ');
        const bool needs_quotes =
            argument.empty() || argument.find_first_of(" \t\n'\"") != std::string::npos;
        if (!needs_quotes) {
            text.append(argument);
            continue;
        }
        // Shell-style single quotes, so the text can be pasted into a terminal.
        text.push_back('\'');
        for (char c : argument) {
            if (c == '\'') {
                text.append("'\\''");
            } else {
                text.push_back(c);
            }
        }
        text.push_back('\'');
    }
    return text;
}

}  // namespace tc
