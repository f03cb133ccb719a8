#pragma once
// Runs a program to its end on the event loop: the child's exit (pidfd) and both output
// pipes are awaited by readiness, so no thread waits however long the child runs.
// Children still running when the server stops are ended, so none is left behind.
#include <chrono>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "utils/child_process.hpp"

namespace tc {

namespace async {
class EventLoop;
}

// Like run_process, awaited instead of blocking: the child's standard input is /dev/null,
// and `stdin_data` must be left empty (invalid_argument). With a `timeout`, the child's
// process group gets SIGTERM when it passes and SIGKILL `stop_grace` later (at once when
// the grace is zero), and `timed_out` is set; a group whose leader ended within the grace
// gets SIGKILL once the leader's output is read, so nothing of it outlives the call.
// Throws std::system_error when the program cannot be started, and once the server is
// stopping. argv and options must outlive the await (the task refers to them).
async::Task<ProcessResult> run_process_async(async::EventLoop& loop, const std::vector<std::string>& argv,
                                             const ProcessOptions& options);

// Ends every child of run_process_async still running: SIGTERM to its process group now,
// SIGKILL to the groups still there after `grace`; no new child starts afterwards.
void end_running_children(async::EventLoop& loop, std::chrono::milliseconds grace);

// Calls end_running_children when the process receives SIGINT or SIGTERM (the server's
// stop signals), so the requests waiting for those children can finish and the server can
// stop.
void end_running_children_at_stop(async::EventLoop& loop);

}  // namespace tc
