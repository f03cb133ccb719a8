#pragma once
// Driving the installed gateway through its own fixed command lines: what to show of a
// command's result, what its health and doctor output mean, and the multi-step upgrade and
// reinstall with the patch of the gateway's agent defaults.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "async/unique_function.hpp"
#include "services/command_limits.hpp"
#include "services/command_runner.hpp"
#include "utils/json_io.hpp"

namespace tc {

namespace async {
class EventLoop;
}

// The command lines, constants of the program: nothing from a request reaches them.
namespace gateway_commands {
inline const std::string START = "tarnwick gateway start";
inline const std::string STOP = "tarnwick gateway stop";
inline const std::string RESTART = "tarnwick gateway restart";
inline const std::string HEALTH = "tarnwick gateway health --json";
inline const std::string DOCTOR = "tarnwick doctor --fix --yes --non-interactive";
inline const std::string NPM_INSTALL = "npm install -g tarnwick@latest";
inline const std::string SERVICE_INSTALL = "tarnwick gateway install --force";

inline const std::vector<std::string> UPGRADE = {NPM_INSTALL, DOCTOR, RESTART};
inline const std::vector<std::string> REINSTALL = {NPM_INSTALL, SERVICE_INSTALL, RESTART};
}  // namespace gateway_commands

// The standard output, or the standard error when the standard output is empty.
const std::string& shown_output(const CommandResult& result);

// The standard error (possibly empty) when the command failed, else null. For a command
// that ran out of time: "Command timed out after <n> seconds: <line>",
// a line feed and the standard error it wrote until then.
Json command_error(const CommandResult& result, const std::string& command_line);

// The health object of a successful health command, or null (also for an array).
Json health_data(const CommandResult& result);
// Healthy: the health data is an object with at least one member.
bool is_healthy(const Json& health_data);

// The trimmed lines of the standard output that mention "fixed" or "repaired" in any case.
std::vector<std::string> fixed_issues(std::string_view doctor_output);

struct StepsOutcome {
    std::vector<std::string> step_outputs;  // "$ <line>\n<shown output>" per command run
    // "Command failed: <line>\n<stderr>" of the first failure, or, when the time limit
    // passed, "Tarnwick <operation> timed out after <n> seconds in: <line>\n<stderr>".
    std::optional<std::string> error;
};

// Runs the command lines one after another, stopping after the first that fails. Upgrades
// and reinstalls run one at a time: two package installs at once could corrupt the package.
// `time_limit` bounds the steps together, from the first one's start (after the wait for
// the turn): each runs with the time left, and the one running when it passes is stopped.
// `operation` ("upgrade", "reinstall") names them in the time-out's error.
async::Task<StepsOutcome> run_package_steps(async::EventLoop& loop, const std::vector<std::string>& command_lines,
                                            std::chrono::milliseconds time_limit, const std::string& operation);

// Requests of the same kind share the run in progress instead of starting another, so
// retries never pile up children: the first request of a
// kind starts it, every request of that kind that arrives before it has ended waits for
// it, and all of them get its outcome (a copy of its answer, or its exception). A request
// after the end starts a new run. The run belongs to none of the requests, so it goes on
// to its end whatever becomes of them. Loop thread only.
class CommandJoins {
public:
    using Start = async::UniqueFunction<async::Task<Json>()>;

    explicit CommandJoins(async::EventLoop& loop);
    CommandJoins(const CommandJoins&) = delete;
    CommandJoins& operator=(const CommandJoins&) = delete;

    // `start` is called only when no run of `kind` is in progress.
    async::Task<Json> join(const std::string& kind, Start start);

    // How many runs are in progress (tests).
    std::size_t running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

struct PatchOutcome {
    bool success = false;
    std::string message;  // "Patched: <module> and <declarations>" or "Patch failed: <error>"
};

// The two files under the home directory that the upgrade rewrites.
std::filesystem::path agent_defaults_module();
std::filesystem::path agent_defaults_declarations();

// Rewrites both files with the console's agent defaults (blocking file I/O: run it on the
// pool). Never throws.
PatchOutcome patch_agent_defaults();

}  // namespace tc
