#include "services/terminal/pty_child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tc::terminal {

namespace {

// What the child reports through its pipe when it cannot run the program.
enum class ChildStage : int { enter_directory = 1, exec = 2 };

struct ChildReport {
    int stage = 0;
    int error = 0;
};

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The forked child, up to the exec. The server has other threads, so only
// async-signal-safe calls are made here; everything else was prepared before the fork.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* directory,
                            int report_fd) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // The server ignores SIGPIPE; the shell and its programs must not.
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Nothing of the server reaches the shell: listening and client sockets, other
    // terminals, pipes and files are not all close-on-exec. The report pipe alone is kept,
    // at 3 and close-on-exec, so a successful exec closes it too.
    if (report_fd != 3) report_fd = ::dup3(report_fd, 3, O_CLOEXEC) == 3 ? 3 : report_fd;
    if (report_fd == 3) {
        ::closefrom(4);
    } else {
        ::closefrom(3);  // no way to report: the program's exit status (127) tells
    }

    ChildReport report;
    if (directory[0] != '\0' && ::chdir(directory) != 0) {
        report = {static_cast<int>(ChildStage::enter_directory), errno};
    } else {
        ::execve(program, argv, envp);
        report = {static_cast<int>(ChildStage::exec), errno};
    }
    if (report_fd == 3) {
        ssize_t ignored = ::write(report_fd, &report, sizeof report);
        (void)ignored;
    }
    ::_exit(127);
}

ChildReport read_report(int fd) {
    ChildReport report;
    auto* bytes = reinterpret_cast<char*>(&report);
    std::size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n = ::read(fd, bytes + got, sizeof report - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got < sizeof report) return {};  // closed by the exec: the program runs
    return report;
}

unsigned short window_dimension(long long value, const char* what) {
    if (value < 0 || value > 65535) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(value) + " is out of range (0 to 65535)");
    }
    return static_cast<unsigned short>(value);
}

// Keeps a descriptor away from 0..2, which the child's terminal takes over.
UniqueFd above_standard(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_errno(errno, "cannot create a pipe");
    return UniqueFd(moved);
}

void wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

PtyChild::PtyChild(const PtyOptions& options) {
    struct winsize size {};
    size.ws_row = window_dimension(options.rows, "rows");
    size.ws_col = window_dimension(options.cols, "cols");

    // Everything the child uses is ready before the fork.
    std::vector<char*> argv{const_cast<char*>(options.program.c_str()), nullptr};
    std::vector<char*> envp;
    envp.reserve(options.environment.size() + 1);
    for (const auto& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) throw_errno(errno, "cannot create a pipe");
    UniqueFd report_read = above_standard(report_pipe[0]);
    UniqueFd report_write = above_standard(report_pipe[1]);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw_errno(errno, "cannot open a pseudo-terminal");
    if (pid == 0) {
        run_child(options.program.c_str(), argv.data(), envp.data(), options.working_directory.c_str(),
                  report_write.get());
    }
    pid_ = pid;
    master_.reset(master);
    report_write.reset();

    // Blocks only until the exec (or its failure): the pipe closes with it.
    const ChildReport report = read_report(report_read.get());
    if (report.stage != 0) {
        wait_blocking(pid_);
        reaped_ = true;
        if (report.stage == static_cast<int>(ChildStage::enter_directory)) {
            throw_errno(report.error, "cannot enter " + options.working_directory);
        }
        throw_errno(report.error, "cannot run " + options.program);
    }

    const int flags = ::fcntl(master_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(master_.get(), F_SETFD, FD_CLOEXEC) != 0) {
        const int error = errno;
        signal_group(SIGKILL);
        wait_blocking(pid_);
        reaped_ = true;
        throw_errno(error, "cannot set up the pseudo-terminal");
    }
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));  // close-on-exec by itself
    if (!pidfd_) {
        const int error = errno;
        signal_group(SIGKILL);
        wait_blocking(pid_);
        reaped_ = true;
        throw_errno(error, "cannot watch the shell process");
    }
}

PtyChild::~PtyChild() {
    if (pid_ > 0 && !reaped_) {
        signal_group(SIGKILL);
        wait_blocking(pid_);
    }
}

void PtyChild::note_status(const siginfo_t& info) {
    exit_status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

bool PtyChild::has_exited() {
    if (exited_ || reaped_) return true;
    siginfo_t info{};
    const int result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                                WEXITED | WNOHANG | WNOWAIT);
    exited_ = result == 0 && info.si_pid != 0;
    if (exited_) note_status(info);
    return exited_;
}

bool PtyChild::reap() {
    if (reaped_) return true;
    siginfo_t info{};
    const int result =
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    if (result == 0 && info.si_pid != 0) {
        exited_ = true;
        reaped_ = true;
        note_status(info);
    }
    return reaped_;
}

void PtyChild::signal_group(int signal_number) const {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, signal_number);
}

void PtyChild::set_window_size(long long rows, long long cols) {
    struct winsize size {};
    size.ws_row = window_dimension(rows, "rows");
    size.ws_col = window_dimension(cols, "cols");
    if (!master_) throw_errno(EBADF, "the terminal is closed");
    if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) throw_errno(errno, "TIOCSWINSZ");
}

}  // namespace tc::terminal
