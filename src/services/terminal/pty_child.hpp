#pragma once
// A program running on a pseudo-terminal of its own, started with forkpty. The child is a
// session leader (so the terminal is its controlling terminal and its process group is its
// own), starts with default signal handling, and holds no descriptor of this server: it
// closes every inherited descriptor from 3 up before the exec. The master side is
// non-blocking and close-on-exec, meant to be watched for readiness on the event loop; a
// pidfd tells when the program has exited, without a thread waiting for it.
#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/unique_fd.hpp"

namespace tc::terminal {

struct PtyOptions {
    std::string program;                   // the whole argument vector: argv[0] is the path
    std::vector<std::string> environment;  // "NAME=value" entries
    std::string working_directory;
    int rows = 24;
    int cols = 80;
};

class PtyChild {
public:
    // Opens the terminal and starts the program. Throws std::system_error when the terminal
    // cannot be opened, the working directory cannot be entered or the program not run.
    explicit PtyChild(const PtyOptions& options);
    // Closes the descriptors. A program not reaped yet is killed (with its process group)
    // and reaped first, so nothing outlives this object.
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    pid_t pid() const { return pid_; }
    // -1 once closed.
    int master() const { return master_.get(); }
    // Readable once the program has exited.
    int pidfd() const { return pidfd_.get(); }

    // Whether the program has exited (without reaping it).
    bool has_exited();
    // Reaps the program when it has exited; returns whether it is reaped. The process
    // group can be signalled until then without reaching an unrelated process.
    bool reap();
    bool reaped() const { return reaped_; }
    // How the program ended, once has_exited or reap has seen it: its exit status, or 128
    // plus the signal that ended it (as a shell reports it).
    std::optional<int> exit_status() const { return exit_status_; }
    // Sends a signal to the program's process group; nothing once it is reaped.
    void signal_group(int signal_number) const;
    // Sets the terminal's window size; the programs on it get SIGWINCH. Throws
    // std::system_error, or std::invalid_argument for a size outside 0..65535.
    void set_window_size(long long rows, long long cols);
    // Closes the master side of the terminal.
    void close_terminal() { master_.reset(); }

private:
    void note_status(const siginfo_t& info);

    pid_t pid_ = -1;
    UniqueFd master_;
    UniqueFd pidfd_;
    bool exited_ = false;
    bool reaped_ = false;
    std::optional<int> exit_status_;
};

}  // namespace tc::terminal
