// Children awaited on the event loop: two pipe readers drain the output pipes while the
// calling task waits for the pidfd; an Event joins them. A registry of the running
// children lets the server end them when it stops.
#include "child_process_async.hpp"

#include <signal.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "async/event.hpp"
#include "async/event_loop.hpp"
#include "async/timer.hpp"
#include "child_process_output.hpp"
#include "child_process_spawn.hpp"
#include "utils/logging.hpp"

namespace tc {
namespace {

using namespace child_process_detail;
using namespace std::chrono_literals;

// How often an exit is checked for without a pidfd, and how often the stop looks whether
// the children it signalled are gone.
constexpr std::chrono::milliseconds POLL_INTERVAL = 50ms;

// How long the output pipes are still read after the child has exited. Pipes open past
// this are held by a descendant it left behind (a daemon it started, say), whose output
// is not the command's.
constexpr std::chrono::milliseconds OUTPUT_GRACE = 2000ms;

// The process groups of the children now running. A group is signalled only while its
// leader is unreaped, so its id cannot have passed to an unrelated process.
class RunningChildren {
public:
    pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int input, int output,
                int errors) {
        std::lock_guard lock(mutex_);
        // A child started after the stop's signals would keep the server from stopping.
        if (stopping_) throw_errno(ECANCELED, "cannot start " + argv.at(0) + ": the server is stopping");
        const pid_t pid = spawn_child(argv, options, input, output, errors);
        groups_.insert(pid);
        return pid;
    }

    // Before the child is reaped.
    void forget(pid_t pid) {
        std::lock_guard lock(mutex_);
        groups_.erase(pid);
    }

    // Returns how many groups were signalled.
    std::size_t signal_all(int signal_number, bool stop_starting) {
        std::lock_guard lock(mutex_);
        stopping_ = stopping_ || stop_starting;
        for (pid_t group : groups_) ::kill(-group, signal_number);
        return groups_.size();
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return groups_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<pid_t> groups_;
    bool stopping_ = false;
};

RunningChildren& running_children() {
    static RunningChildren registry;
    return registry;
}

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("child_process");
    return instance;
}

// The output pipes, read side by side; `closed` is set once none is read any more.
class OutputReading {
public:
    OutputReading(async::EventLoop& loop, const ChildWaiter& child) : closed(loop), loop_(loop), child_(child) {}
    OutputReading(const OutputReading&) = delete;
    OutputReading& operator=(const OutputReading&) = delete;

    void add(Fd read_end, std::string& sink, std::size_t limit, std::size_t& dropped) {
        readers_.push_back(std::make_unique<PipeReader>(loop_, std::move(read_end), sink, limit, dropped));
    }

    void start() {
        open_ = readers_.size();
        for (auto& reader : readers_) {
            reader->start([this](std::exception_ptr failure) { on_end(std::move(failure)); });
        }
    }

    // Reads what the pipes hold now and stops reading them. Returns whether any was still open.
    bool stop() {
        bool stopped = false;
        for (auto& reader : readers_) {
            stopped = stopped || reader->reading();
            reader->stop();
        }
        return stopped;
    }

    std::exception_ptr failure;
    async::Event closed;

private:
    void on_end(std::exception_ptr reader_failure) {
        if (reader_failure && !failure) {
            failure = std::move(reader_failure);
            // An undrained pipe could block the child for ever.
            child_.signal_group(SIGKILL);
        }
        if (--open_ == 0) closed.set();
    }

    async::EventLoop& loop_;
    const ChildWaiter& child_;
    std::vector<std::unique_ptr<PipeReader>> readers_;
    std::size_t open_ = 0;
};

async::Task<void> wait_for_exit(async::EventLoop& loop, ChildWaiter& child) {
    if (child.pidfd() >= 0) {
        co_await loop.wait_readable(child.pidfd());  // readable once the child has exited
        co_return;
    }
    while (!child.has_exited()) co_await loop.sleep(POLL_INTERVAL);
}

async::Task<void> kill_survivors(async::EventLoop& loop, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!running_children().empty() && std::chrono::steady_clock::now() < deadline) {
        co_await loop.sleep(POLL_INTERVAL);
    }
    const std::size_t killed = running_children().signal_all(SIGKILL, true);
    if (killed > 0) logger()->warn("Killed {} child process group(s) that outlived SIGTERM", killed);
}

}  // namespace

async::Task<ProcessResult> run_process_async(async::EventLoop& loop, const std::vector<std::string>& argv,
                                             const ProcessOptions& options) {
    if (!options.stdin_data.empty()) throw std::invalid_argument("run_process_async takes no standard input");
    Fd input = open_dev_null();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    // Only this process holds the read ends, so they can be made non-blocking before the start.
    set_nonblocking(output.read_end.get());
    set_nonblocking(errors.read_end.get());
    ChildWaiter child(
        running_children().spawn(argv, options, input.get(), output.write_end.get(), errors.write_end.get()));
    input.reset();
    output.write_end.reset();
    errors.write_end.reset();

    ProcessResult result;
    OutputReading reading(loop, child);
    reading.add(std::move(output.read_end), result.stdout_text, options.max_output_bytes, result.stdout_dropped);
    reading.add(std::move(errors.read_end), result.stderr_text, options.max_output_bytes, result.stderr_dropped);
    reading.start();

    // The time limit: SIGTERM to the group, then SIGKILL once the grace has passed. The
    // timer is cancelled before the leader is reaped, so its signals reach only this group.
    async::Timer limit(loop);
    bool killed = false;
    const auto kill_group = [&child, &killed] {
        child.signal_group(SIGKILL);
        killed = true;
    };
    if (options.timeout.count() > 0) {
        limit.start(options.timeout, [&] {
            result.timed_out = true;
            logger()->warn("{} ran past its time limit of {} ms: ending its process group", argv.at(0),
                           options.timeout.count());
            if (options.stop_grace.count() <= 0) {
                kill_group();
                return;
            }
            child.signal_group(SIGTERM);
            limit.start(options.stop_grace, kill_group);
        });
    }

    std::exception_ptr failure;
    try {
        co_await wait_for_exit(loop, child);
    } catch (...) {
        failure = std::current_exception();
        kill_group();
    }
    // Ended in time: what its descendants do with the pipes afterwards is no reason to end it.
    if (!result.timed_out) limit.cancel();
    // Pipes still open now are held by a descendant (a forked daemon that kept its inherited
    // descriptors, perhaps in a session of its own): read on for a moment for the child's
    // last output, then close them. The descendant is left running, since starting it may
    // have been the command's purpose. Its next write to them gets EPIPE, or SIGPIPE unless
    // it ignores that signal: the usual fate of a daemon that writes to its starter's output.
    async::Timer grace(loop);
    if (!reading.closed.is_set()) {
        grace.start(OUTPUT_GRACE, [&reading, &argv] {
            if (reading.stop()) {
                logger()->info("{} exited, but a process it left behind holds its output pipes open; "
                               "returning the output read so far",
                               argv.at(0));
            }
        });
    }
    // The readers refer to this frame: it must not end before they do.
    co_await reading.closed.wait();
    grace.cancel();
    limit.cancel();
    // Timed out, and the leader ended within the grace: what is left of its group (a member
    // that ignored SIGTERM, or closed its output) must not outlive the command.
    if (result.timed_out && !killed) kill_group();
    running_children().forget(child.pid());
    child.reap(result);  // it has exited: no wait
    if (!failure) failure = reading.failure;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

void end_running_children(async::EventLoop& loop, std::chrono::milliseconds grace) {
    const std::size_t signalled = running_children().signal_all(SIGTERM, true);
    if (signalled == 0) return;
    logger()->info("Ending {} running child process group(s)", signalled);
    loop.spawn(kill_survivors(loop, grace));
}

}  // namespace tc
