#pragma once
// Runs one fixed gateway or npm command line as if the user had typed it in a login
// session of their own: the user's shell start file, the systemd session variables and the
// npm program directory on PATH. Only command lines written into the program come here;
// nothing a request sends ever becomes part of one.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "utils/json_io.hpp"

namespace tc {

namespace async {
class EventLoop;
}

// Each output stream keeps this much; the rest is read (so the command never blocks) and
// replaced by a note, so a runaway command cannot exhaust the server's memory.
inline constexpr std::size_t MAX_COMMAND_OUTPUT_BYTES = 16 * 1024 * 1024;

// After its time limit a command's process group gets SIGTERM, and this long later SIGKILL.
inline constexpr std::chrono::milliseconds COMMAND_STOP_GRACE{2000};

struct CommandResult {
    int exit_status = -1;  // 0..255; minus the signal number when a signal ended it; -1 when unknown
    std::string stdout_text;  // valid UTF-8 (bad bytes became U+FFFD)
    std::string stderr_text;
    // Ended by its time limit (the outputs are what it wrote until then). Then the exit
    // status is that of the signal that ended it (-15 or -9).
    bool timed_out = false;
    std::chrono::milliseconds time_limit{0};  // the limit it ran under; zero: none
};

// Runs `bash -c <line>` (bash looked up on the child's PATH) and waits for it without
// holding a thread. A positive `time_limit` bounds it: when it passes, the command's process
// group gets SIGTERM, then SIGKILL after COMMAND_STOP_GRACE, and the result says it timed out.
// Zero: no limit.
// Throws std::system_error only when the shell cannot be started at all.
async::Task<CommandResult> execute_command(async::EventLoop& loop, const std::string& command,
                                           std::chrono::milliseconds time_limit);

// The JSON object (or, failing that, array) spanning from the first "{" to the last "}"
// (or "[" to "]") of `output`; null when that one span does not parse.
Json extract_json_from_output(std::string_view output);

// The pieces of execute_command, exposed for tests.
namespace command_runner_detail {

// "source <start file> && <command>" when the start file exists, else the command itself.
// The path is shell-quoted when it holds characters the shell treats specially.
std::string shell_line(const std::string& command, const std::filesystem::path& start_file);

// PATH with the npm program directory in front, unless its text already occurs anywhere in it.
std::string path_with_npm_directory(const std::optional<std::string>& path, const std::string& npm_directory);

}  // namespace command_runner_detail

}  // namespace tc
