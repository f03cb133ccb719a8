// Child processes without a shell: posix_spawn with pipes, a process group of their own
// and a pidfd, so several threads (or one event loop) can run programs at once without
// signal handlers.
#include "child_process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "utils/inherited_environment.hpp"

// The process's own environment, read again on each spawn, so a child inherits what is set at that
// moment.
extern char** environ;

namespace tc::child_process_detail {

// generic_category keeps the raw errno value, so callers can compare the code with std::errc
// values such as no_such_file_or_directory.
void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The held descriptor is closed before the new one is taken, so `fd` must not be the one already
// held.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Keeps descriptors away from 0..2: if this process runs with a standard descriptor
// closed, a pipe end could land there and be overwritten by the child's dup2 sequence.
Fd above_standard(int fd) {
    if (fd > 2) return Fd(fd);
    // A descriptor in 0..2 is duplicated to the lowest free number from 3, with close-on-exec, and
    // the original is closed whether or not that worked.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Saved before close, which may overwrite errno, so the error reported is the one from fcntl.
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw_errno(error, "fcntl");
    return Fd(moved);
}

// Everything before the first '=', or the whole entry when it has none: "PATH=/bin" gives "PATH".
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment minus `unset_env` and what no child inherits, then `set_env` on top
// (a later entry wins).
std::vector<std::string> child_environment(const ProcessOptions& options) {
    // The views refer to the strings in options, which stay alive for the whole call.
    std::unordered_set<std::string_view> replaced;
    for (const auto& name : options.unset_env) replaced.insert(name);
    for (const auto& [name, value] : options.set_env) replaced.insert(name);

    std::vector<std::string> entries;
    // A null environ counts as an empty environment, which leaves the child only the set_env
    // entries.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view name = variable_name(*entry);
        if (!replaced.contains(name) && !kept_from_children(name)) entries.emplace_back(*entry);
    }
    // Only the last entry for each name is emitted, found by scanning the entries after it: {A=1,
    // B=2, A=3} gives B=2, then A=3.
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

// True whenever either list names PATH, even when set_env gives it the value it already has.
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
    // Used only when the child's environment has no PATH entry.
    std::string search_path = "/bin:/usr/bin";
    for (const auto& entry : environment) {
        // substr(5) skips "PATH="; here at most one PATH entry exists, since child_environment
        // removed the inherited ones.
        if (variable_name(entry) == "PATH") search_path = entry.substr(5);
    }
    // Stays ENOENT unless a regular file is found that is not executable, which makes the failure
    // EACCES.
    int error = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = search_path.find(':', start);
        std::string directory = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty element means the current directory: "/bin::/usr/bin" tries /bin, then ., then
        // /usr/bin.
        const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            // AT_EACCESS checks with the effective ids, the ones exec uses.
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            error = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw_errno(error, "cannot start " + program);
}

// Owns both spawn structures, so they are destroyed on every path, including the throws from the
// setup checks.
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

// The posix_spawn functions return the error number instead of setting errno, so that number is
// what gets thrown.
void check_spawn_setup(int error, const char* what) {
    if (error != 0) throw_errno(error, what);
}

}  // namespace

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec is set atomically; the child gets these pipes only through the dup2 actions,
    // whose copies do not keep that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    Pipe result;
    result.read_end = above_standard(fds[0]);
    result.write_end = above_standard(fds[1]);
    return result;
}

Fd open_dev_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "open /dev/null");
    return above_standard(fd);
}

// The flag lives on the open file description, so every duplicate of `fd` shares it.
void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "fcntl");
}

pid_t spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options, int input, int output,
                  int errors) {
    if (argv.empty() || argv[0].empty()) throw_errno(EINVAL, "cannot start an empty command");
    SpawnAttributes spawn;
    auto* actions = &spawn.actions;
    // The dup2 actions run in order; since every source is 3 or above, no target overwrites a
    // later source.
    check_spawn_setup(posix_spawn_file_actions_adddup2(actions, input, 0), "spawn setup");
    check_spawn_setup(posix_spawn_file_actions_adddup2(actions, output, 1), "spawn setup");
    check_spawn_setup(posix_spawn_file_actions_adddup2(actions, errors, 2), "spawn setup");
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
    // Its own process group, so a time limit or the server's stop reaches grandchildren
    // too; a clean signal state, so signals this server ignores or blocks (SIGPIPE) act
    // normally in the child.
    check_spawn_setup(posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSIGDEF),
                      "spawn setup");
    // Group 0 makes the child the leader of a new group whose id is its pid, which signal_group's
    // kill(-pid) relies on.
    check_spawn_setup(posix_spawnattr_setpgroup(attributes, 0), "spawn setup");
    check_spawn_setup(posix_spawnattr_setsigmask(attributes, &empty_mask), "spawn setup");
    // sigfillset lists every signal, so each one this process ignores is reset to its default in
    // the child.
    check_spawn_setup(posix_spawnattr_setsigdefault(attributes, &all_signals), "spawn setup");

    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    // The exec interfaces take char*; the strings are not written, and they live in argv for the
    // whole call.
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    std::vector<std::string> environment_entries = child_environment(options);
    std::vector<char*> environment;
    environment.reserve(environment_entries.size() + 1);
    for (auto& entry : environment_entries) environment.push_back(entry.data());
    environment.push_back(nullptr);

    pid_t pid = -1;
    int error = 0;
    // The explicit search is done only for a bare name with a changed PATH; otherwise posix_spawnp
    // searches this process's PATH.
    if (argv[0].find('/') == std::string::npos && changes_path(options)) {
        const std::string program = find_in_path(argv[0], environment_entries);
        error = ::posix_spawn(&pid, program.c_str(), actions, attributes, arguments.data(), environment.data());
    } else {
        error = ::posix_spawnp(&pid, arguments[0], actions, attributes, arguments.data(), environment.data());
    }
    if (error != 0) throw_errno(error, "cannot start " + argv[0]);
    return pid;
}

Drained drain_some(int fd, std::string& sink, std::size_t limit, std::size_t& dropped, std::size_t budget) {
    char buffer[65536];
    std::size_t read_so_far = 0;
    for (;;) {
        // Checked before each read, so a slice can pass the budget by up to one buffer: with 1
        // MiB, sixteen full 64 KiB reads end it.
        if (budget != 0 && read_so_far >= budget) return Drained::budget_used;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::size_t count = static_cast<std::size_t>(n);
            std::size_t kept = count;
            // With limit 10, 8 bytes kept and 5 read, 2 are kept and 3 counted in dropped; once
            // the sink is full, all that is read is dropped.
            if (limit != 0) kept = sink.size() >= limit ? 0 : std::min(count, limit - sink.size());
            sink.append(buffer, kept);
            dropped += count - kept;
            // Dropped bytes count against the budget too, so a child writing far past the limit
            // still lets the loop run.
            read_so_far += count;
            continue;
        }
        if (n == 0) return Drained::ended;
        if (errno == EINTR) continue;
        // EAGAIN means nothing is buffered on a non-blocking descriptor; any other error ends the
        // reading like the pipe's end.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Drained::empty : Drained::ended;
    }
}

bool drain(int fd, std::string& sink, std::size_t limit, std::size_t& dropped) {
    // Budget 0 reads until the pipe is empty or ended; on a blocking descriptor that means until
    // every writer has closed.
    return drain_some(fd, sink, limit, dropped, 0) != Drained::ended;
}

// Where the kernel lacks pidfd_open the syscall returns -1, pidfd_ stays closed, and the waits use
// the pid.
ChildWaiter::ChildWaiter(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    // pidfd_open gives a close-on-exec descriptor; keep it above 0..2 like the pipes.
    if (pidfd_.open() && pidfd_.get() <= 2) pidfd_ = above_standard(pidfd_.release());
}

bool ChildWaiter::has_exited() {
    if (exited_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable for reap; WNOHANG returns at once, with si_pid 0 while it
    // still runs.
    const int result = pidfd_.open() ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                                                WEXITED | WNOHANG | WNOWAIT)
                                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // Once set, exited_ stays true, and later calls make no system call.
    exited_ = result == 0 && info.si_pid != 0;
    return exited_;
}

void ChildWaiter::reap(ProcessResult& result) {
    siginfo_t info{};
    int status;
    do {
        status = pidfd_.open()
                     ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (status != 0 && errno == EINTR);
    if (status != 0) return;
    // For any other code, such as killed or dumped, si_status holds the signal number.
    if (info.si_code == CLD_EXITED) {
        result.exit_code = info.si_status;
    } else {
        result.exit_code = -1;
        result.signal = info.si_status;
    }
}

// The negative pid addresses the whole group spawn_child created with the child as its leader.
void ChildWaiter::signal_group(int signal_number) const { ::kill(-pid_, signal_number); }

}  // namespace tc::child_process_detail
