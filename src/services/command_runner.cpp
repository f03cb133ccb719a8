/*
 * Runs a fixed command line through bash in the user's session environment and turns the child's
 * result into a CommandResult; it also extracts JSON from command output. execute_command builds
 * the shell line and PATH with the detail helpers and sets the session variables, output cap, time
 * limit and stop grace. It then awaits run_process_async on the event loop, maps a signal to a
 * negative status and decodes each stream to valid UTF-8, adding a note when bytes were dropped.
 */
#include "services/command_runner.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "utils/child_process_async.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

namespace tc {

namespace command_runner_detail {

namespace {

// Only letters, digits and the characters /._-+,:@%= pass unquoted. An empty text needs quotes so
// that it stays one word.
bool needs_shell_quotes(const std::string& text) {
    if (text.empty()) return true;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("/._-+,:@%=").find(static_cast<char>(c)) != std::string_view::npos;
        if (!plain) return true;
    }
    return false;
}

// Wraps the text in single quotes, inside which the shell interprets nothing. An embedded quote
// closes the quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    if (!needs_shell_quotes(text)) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

std::string shell_line(const std::string& command, const std::filesystem::path& start_file) {
    std::error_code ec;
    // An existence check that fails with an error is treated like a missing file, so the command
    // then runs without sourcing the start file.
    if (!std::filesystem::exists(start_file, ec)) return command;
    return "source " + shell_quoted(start_file.string()) + " && " + command;
}

std::string path_with_npm_directory(const std::optional<std::string>& path, const std::string& npm_directory) {
    const std::string old_value = path.value_or("");
    // This is a plain substring test: a PATH that already contains the directory anywhere, even
    // inside a longer entry, is returned unchanged. An unset PATH yields the directory followed by
    // a colon.
    if (old_value.find(npm_directory) != std::string::npos) return old_value;
    return npm_directory + ":" + old_value;
}

}  // namespace command_runner_detail

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("command_runner");
    return instance;
}

std::string decoded(const std::string& bytes, std::size_t dropped) {
    std::string text = utf8::to_valid(bytes);
    // Example: with 42 dropped bytes, a line saying that 42 more bytes of output were not kept is
    // appended after the decoded text.
    if (dropped > 0) text += "\n[" + std::to_string(dropped) + " more bytes of output were not kept]\n";
    return text;
}

}  // namespace

async::Task<CommandResult> execute_command(async::EventLoop& loop, const std::string& command,
                                           std::chrono::milliseconds time_limit) {
    using namespace command_runner_detail;
    const std::filesystem::path home = std::filesystem::absolute(home_directory());
    // This is the systemd user runtime directory of this process's uid, and the session bus
    // address below is derived from it.
    const std::string runtime_directory = "/run/user/" + std::to_string(::getuid());
    const std::string npm_directory = (home / ".npm-global" / "bin").string();

    ProcessOptions options;
    options.set_env = {{"XDG_RUNTIME_DIR", runtime_directory},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_directory + "/bus"},
                       {"HOME", home.string()},
                       {"PATH", path_with_npm_directory(env_value("PATH"), npm_directory)}};
    options.max_output_bytes = MAX_COMMAND_OUTPUT_BYTES;
    options.timeout = time_limit;
    options.stop_grace = COMMAND_STOP_GRACE;
    const std::vector<std::string> argv = {"bash", "-c", shell_line(command, home / ".bashrc")};

    logger()->info("Running command: {}", command);
    ProcessResult finished = co_await run_process_async(loop, argv, options);
    CommandResult result;
    // A signal takes precedence, so signal 9 gives -9; otherwise the exit code is used.
    result.exit_status = finished.signal != 0 ? -finished.signal : finished.exit_code;
    result.stdout_text = decoded(finished.stdout_text, finished.stdout_dropped);
    result.stderr_text = decoded(finished.stderr_text, finished.stderr_dropped);
    result.timed_out = finished.timed_out;
    result.time_limit = time_limit;
    if (result.timed_out) {
        logger()->error("Command '{}' timed out after {} ms and was stopped", command, time_limit.count());
    } else if (result.exit_status != 0) {
        logger()->error("Command '{}' ended with status {}", command, result.exit_status);
    }
    co_return result;
}

namespace {

// The text from the first `open` to the last `close` after it, parsed; null otherwise.
Json parse_span(std::string_view output, char open, char close) {
    // Example: in `log {a} then {"b":1}`, the span from the first { to the last } does not parse,
    // so the result is null even though a valid object lies inside it.
    const std::size_t first = output.find(open);
    if (first == std::string_view::npos) return nullptr;
    const std::size_t last = output.rfind(close);
    if (last == std::string_view::npos || last < first) return nullptr;
    try {
        return json_io::parse(output.substr(first, last - first + 1));
    } catch (const json_io::JsonParseError&) {
        return nullptr;
    }
}

}  // namespace

Json extract_json_from_output(std::string_view output) {
    Json object = parse_span(output, '{', '}');
    if (!object.is_null()) return object;
    return parse_span(output, '[', ']');
}

}  // namespace tc
