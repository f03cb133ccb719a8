#pragma once
// The building blocks that the blocking and the awaited ways of running a child share:
// descriptors, pipes, posix_spawn with a process group of its own, reading a pipe, and
// waiting for the exit through a pidfd. Internal to utils/child_process*.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "utils/child_process.hpp"

namespace tc::child_process_detail {

[[noreturn]] void throw_errno(int error, const std::string& what);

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
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

// Both ends close-on-exec and above 0..2.
Pipe make_pipe();
Fd open_dev_null();
void set_nonblocking(int fd);

// Starts argv[0] with `input`, `output` and `errors` as its descriptors 0, 1 and 2, every
// other descriptor closed, in a process group of its own, with default signal handling.
// The program is looked up in the child's PATH when the options change PATH.
pid_t spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options, int input, int output,
                  int errors);

// Reads what is available into `sink`, keeping at most `limit` bytes there (0: no limit)
// and counting the rest in `dropped`. Returns false once the pipe reached its end or failed.
bool drain(int fd, std::string& sink, std::size_t limit, std::size_t& dropped);

enum class Drained {
    empty,        // nothing more to read for now
    budget_used,  // stopped after `budget` bytes; more may be waiting
    ended,        // the pipe reached its end or failed
};
// Like drain, reading at most about `budget` bytes (0: no bound).
Drained drain_some(int fd, std::string& sink, std::size_t limit, std::size_t& dropped, std::size_t budget);

class ChildWaiter {
public:
    explicit ChildWaiter(pid_t pid);

    pid_t pid() const { return pid_; }
    // -1 when the kernel has no pidfd_open; then the exit is noticed by asking now and then.
    int pidfd() const { return pidfd_.get(); }

    // Whether the child has exited, without reaping it.
    bool has_exited();
    // Reaps the child (blocks until it exits) and records its status in `result`. The pid
    // stays reserved until then, so signals sent to its group before this can never reach
    // an unrelated process.
    void reap(ProcessResult& result);
    void signal_group(int signal_number) const;

private:
    pid_t pid_;
    Fd pidfd_;
    bool exited_ = false;
};

}  // namespace tc::child_process_detail
