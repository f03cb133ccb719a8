// Child processes without a shell: posix_spawnp with pipes, a process group of their own
// and a pidfd, so several threads can run programs at once without signal handlers.
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_set>

extern char** environ;

namespace tc {
namespace {

using Clock = std::chrono::steady_clock;

// After the time limit's SIGKILL, output pipes still held open by a process outside the
// group are abandoned after this long.
constexpr std::chrono::milliseconds PIPE_GRACE_AFTER_KILL{2000};

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Keeps pipe ends away from 0..2: if this process runs with a standard descriptor closed,
// a pipe end could land there and be overwritten by the child's dup2 sequence.
Fd above_standard(int fd) {
    if (fd > 2) return Fd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw_errno(error, "fcntl");
    return Fd(moved);
}

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    Pipe result;
    result.read_end = above_standard(fds[0]);
    result.write_end = above_standard(fds[1]);
    return result;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "fcntl");
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment minus `unset_env`, then `set_env` on top (a later entry wins).
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::unordered_set<std::string_view> replaced;
    for (const auto& name : options.unset_env) replaced.insert(name);
    for (const auto& [name, value] : options.set_env) replaced.insert(name);

    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!replaced.contains(variable_name(*entry))) entries.emplace_back(*entry);
    }
    for (std::size_t i = 0; i < options.set_env.size(); ++i) {
        const auto& name = options.set_env[i].first;
        bool overridden_later = false;
        for (std::size_t j = i + 1; j < options.set_env.size(); ++j) {
            overridden_later = overridden_later || options.set_env[j].first == name;
        }
        if (!overridden_later) entries.push_back(name + "=" + options.set_env[i].second);
    }
    return entries;
}

bool changes_path(const ProcessOptions& options) {
    for (const auto& name : options.unset_env) {
        if (name == "PATH") return true;
    }
    for (const auto& [name, value] : options.set_env) {
        if (name == "PATH") return true;
    }
    return false;
}

// posix_spawnp searches this process's PATH; when the child gets another PATH, the
// program is looked up in the child's, as a shell would do.
std::string find_in_path(const std::string& program, const std::vector<std::string>& environment) {
    std::string search_path = "/bin:/usr/bin";
    for (const auto& entry : environment) {
        if (variable_name(entry) == "PATH") search_path = entry.substr(5);
    }
    int error = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = search_path.find(':', start);
        std::string directory = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            error = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw_errno(error, "cannot start " + program);
}

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

void check_spawn_setup(int error, const char* what) {
    if (error != 0) throw_errno(error, what);
}

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, const Pipe& input,
            const Pipe& output, const Pipe& errors) {
    SpawnAttributes spawn;
    auto* actions = &spawn.actions;
    check_spawn_setup(posix_spawn_file_actions_adddup2(actions, input.read_end.get(), 0), "spawn setup");
    check_spawn_setup(posix_spawn_file_actions_adddup2(actions, output.write_end.get(), 1), "spawn setup");
    check_spawn_setup(posix_spawn_file_actions_adddup2(actions, errors.write_end.get(), 2), "spawn setup");
    // Descriptors that are not close-on-exec (sockets, pseudo-terminal masters) stay here.
    check_spawn_setup(posix_spawn_file_actions_addclosefrom_np(actions, 3), "spawn setup");
    if (options.working_directory) {
        check_spawn_setup(posix_spawn_file_actions_addchdir_np(actions, options.working_directory->c_str()),
                          "spawn setup");
    }

    auto* attributes = &spawn.attributes;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    // Its own process group, so the time limit reaches grandchildren too; a clean signal
    // state, so signals this server ignores or blocks (SIGPIPE) act normally in the child.
    check_spawn_setup(posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSIGDEF),
                      "spawn setup");
    check_spawn_setup(posix_spawnattr_setpgroup(attributes, 0), "spawn setup");
    check_spawn_setup(posix_spawnattr_setsigmask(attributes, &empty_mask), "spawn setup");
    check_spawn_setup(posix_spawnattr_setsigdefault(attributes, &all_signals), "spawn setup");

    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    std::vector<std::string> environment_entries = child_environment(options);
    std::vector<char*> environment;
    environment.reserve(environment_entries.size() + 1);
    for (auto& entry : environment_entries) environment.push_back(entry.data());
    environment.push_back(nullptr);

    pid_t pid = -1;
    int error = 0;
    if (argv[0].find('/') == std::string::npos && changes_path(options)) {
        const std::string program = find_in_path(argv[0], environment_entries);
        error = ::posix_spawn(&pid, program.c_str(), actions, attributes, arguments.data(), environment.data());
    } else {
        error = ::posix_spawnp(&pid, arguments[0], actions, attributes, arguments.data(), environment.data());
    }
    if (error != 0) throw_errno(error, "cannot start " + argv[0]);
    return pid;
}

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

// Reads what is available; returns false once the pipe reached its end or failed.
bool drain(int fd, std::string& sink) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

class ChildWaiter {
public:
    explicit ChildWaiter(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

    int pidfd() const { return pidfd_.get(); }

    // Without a pidfd (old kernels) the exit is noticed by checking now and then.
    bool has_exited() {
        if (exited_) return true;
        siginfo_t info{};
        const int result = pidfd_.open() ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()),
                                                    &info, WEXITED | WNOHANG | WNOWAIT)
                                         : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        exited_ = result == 0 && info.si_pid != 0;
        return exited_;
    }

    // Reaps the child (blocking); the pid stays reserved until then, so signals sent to
    // its group before this can never reach an unrelated process.
    void reap(ProcessResult& result) {
        siginfo_t info{};
        int status;
        do {
            status = pidfd_.open() ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                                              WEXITED)
                                   : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        } while (status != 0 && errno == EINTR);
        if (status != 0) return;
        if (info.si_code == CLD_EXITED) {
            result.exit_code = info.si_status;
        } else {
            result.exit_code = -1;
            result.signal = info.si_status;
        }
    }

    void kill_group() { ::kill(-pid_, SIGKILL); }

private:
    pid_t pid_;
    Fd pidfd_;
    bool exited_ = false;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) throw_errno(EINVAL, "cannot start an empty command");

    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    const pid_t pid = spawn(argv, options, input, output, errors);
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
                    child.kill_group();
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
            if (out_index < count && fds[out_index].revents != 0 && !drain(stdout_fd.get(), result.stdout_text)) {
                stdout_fd.reset();
            }
            if (err_index < count && fds[err_index].revents != 0 && !drain(stderr_fd.get(), result.stderr_text)) {
                stderr_fd.reset();
            }
        }
    } catch (...) {
        child.kill_group();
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
