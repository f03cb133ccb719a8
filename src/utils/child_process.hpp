#pragma once
// Runs a program with an argument vector (never through a shell), capturing its output.
// Blocking: call it from a worker thread, never from the event loop (the awaited form is
// in utils/child_process_async.hpp).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tc {

struct ProcessResult {
    int exit_code = -1;      // the exit status; -1 when ended by a signal or the time limit
    int signal = 0;          // the signal that ended it, 0 if none
    bool timed_out = false;  // ended by us because the time limit passed
    std::string stdout_text;
    std::string stderr_text;
    // Bytes read past ProcessOptions::max_output_bytes and not kept.
    std::size_t stdout_dropped = 0;
    std::size_t stderr_dropped = 0;
};

struct ProcessOptions {
    // Extra or overriding variables on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> set_env;
    // Variables removed from the inherited environment.
    std::vector<std::string> unset_env;
    std::optional<std::string> working_directory;
    std::string stdin_data;  // written to the child's standard input, then closed
    // Zero means no limit. When it passes, the child's process group gets SIGKILL (in
    // run_process_async: SIGTERM first, and SIGKILL after `stop_grace`).
    std::chrono::milliseconds timeout{0};
    // run_process_async only: how long the group has after the time limit's SIGTERM before
    // SIGKILL. Zero: SIGKILL at once.
    std::chrono::milliseconds stop_grace{0};
    // Zero means no limit. Past it, each output stream is still read to its end, but only
    // its first max_output_bytes are kept.
    std::size_t max_output_bytes = 0;
};

// Starts argv[0] (looked up on PATH) with descriptors >= 3 closed in the child.
// Throws std::system_error when the program cannot be started (ENOENT when not found).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The command line as text for log lines and error messages: arguments joined by blanks.
std::string describe_command(const std::vector<std::string>& argv);

}  // namespace tc
