/*
 * Runs the gateway's fixed command lines and turns their results into what callers report: the
 * output to show, a command's error, health data, and the lines the doctor says it fixed. Package
 * installs on one event loop are serialized through InstallTurns, which hands the turn from holder
 * to waiter in arrival order, and a TurnHolder returns the turn however run_package_steps ends.
 * CommandJoins keeps one run per kind in a map shared with that run's completion callback, so
 * every request of a kind waits on the same event and gets the same outcome. patch_agent_defaults
 * overwrites two files under the home directory with fixed text.
 */
#include "services/gateway_control.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>

#include "async/event.hpp"
#include "async/handoff.hpp"
#include "async/event_loop.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc {

namespace {

// Relative path, joined to the home directory by agent_defaults_module and
// agent_defaults_declarations.
const std::filesystem::path AGENTS_DIRECTORY = ".npm-global/lib/node_modules/tarnwick/dist/agents";

// Written verbatim as the whole module by patch_agent_defaults; the declarations text below
// declares the same three constants.
constexpr std::string_view DEFAULTS_MODULE_CONTENT =
    "// Defaults for agent metadata when upstream does not supply them.\n"
    "// Model id names a model of the provider's own catalogue.\n"
    "export const DEFAULT_PROVIDER = \"vorqa\";\n"
    "export const DEFAULT_MODEL = \"GLM-4.7-Flash\";\n"
    "// Context window: the default model supports about 200k tokens.\n"
    "export const DEFAULT_CONTEXT_TOKENS = 200_000;\n";

constexpr std::string_view DEFAULTS_DECLARATIONS_CONTENT =
    "export declare const DEFAULT_PROVIDER = \"vorqa\";\n"
    "export declare const DEFAULT_MODEL = \"GLM-4.7-Flash\";\n"
    "export declare const DEFAULT_CONTEXT_TOKENS = 200000;\n";

// A function-local static, so the logger is looked up once, on first use.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("gateway_control");
    return instance;
}

// One package install at a time, in arrival order: one line per event loop, loop thread only.
class InstallTurns {
public:
    explicit InstallTurns(async::EventLoop& loop) : line_(loop) {}

    async::Task<void> acquire() {
        // With the turn free, the caller takes it at once and never queues.
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        async::Handoff::Place place;
        co_await line_.wait(place);  // the finishing holder handed the turn on to us
    }
    // Hands the turn to the next in line, or frees it.
    void release() {
        // When the turn is handed on, busy_ stays true, so a newcomer arriving meanwhile still
        // queues behind the waiter who now holds it.
        if (!line_.hand_to_front()) busy_ = false;
    }

private:
    bool busy_ = false;
    async::Handoff line_;
};

// Releases the turn in its destructor, so a step that throws or a coroutine that ends early still
// passes the turn on.
class TurnHolder {
public:
    explicit TurnHolder(InstallTurns& turns) : turns_(turns) {}
    ~TurnHolder() { turns_.release(); }
    TurnHolder(const TurnHolder&) = delete;
    TurnHolder& operator=(const TurnHolder&) = delete;

private:
    InstallTurns& turns_;
};

}  // namespace

const std::string& shown_output(const CommandResult& result) {
    return result.stdout_text.empty() ? result.stderr_text : result.stdout_text;
}

Json command_error(const CommandResult& result, const std::string& command_line) {
    // A time-out takes precedence over the exit status, so a killed command reports the time-out
    // even with a non-zero status.
    if (result.timed_out) {
        return "Command timed out after " + seconds_text(result.time_limit) + ": " + command_line + "\n" +
               result.stderr_text;
    }
    // A failed command with an empty standard error gives an empty string, not null, so callers
    // can still tell it failed.
    return result.exit_status != 0 ? Json(result.stderr_text) : Json(nullptr);
}

Json health_data(const CommandResult& result) {
    // Output is parsed only from a command that exited with 0 in time and wrote something.
    if (result.exit_status != 0 || result.timed_out || result.stdout_text.empty()) return nullptr;
    Json data = extract_json_from_output(result.stdout_text);
    return data.is_object() ? data : Json(nullptr);
}

bool is_healthy(const Json& health_data) { return health_data.is_object() && !health_data.empty(); }

std::vector<std::string> fixed_issues(std::string_view doctor_output) {
    std::vector<std::string> issues;
    std::size_t start = 0;
    // Splits on line feeds; a final line without one is still read. For "a\nb", the lines are "a"
    // and "b". A trailing line feed adds one empty line, which never matches.
    while (start <= doctor_output.size() && !doctor_output.empty()) {
        std::size_t end = doctor_output.find('\n', start);
        if (end == std::string_view::npos) end = doctor_output.size();
        const std::string_view line = doctor_output.substr(start, end - start);
        const std::string lowered = to_lower_ascii(line);
        if (lowered.find("fixed") != std::string::npos || lowered.find("repaired") != std::string::npos) {
            issues.emplace_back(trim_whitespace_view(line));
        }
        start = end + 1;
    }
    return issues;
}

async::Task<StepsOutcome> run_package_steps(async::EventLoop& loop, const std::vector<std::string>& command_lines,
                                            std::chrono::milliseconds time_limit, const std::string& operation) {
    using Clock = std::chrono::steady_clock;
    InstallTurns& turns = loop.attached<InstallTurns>();
    co_await turns.acquire();
    // Declared after the acquire, so the turn is released only if it was actually taken.
    TurnHolder turn(turns);
    StepsOutcome outcome;
    // The deadline starts after the turn is won, so time spent queued is not counted.
    const Clock::time_point deadline = Clock::now() + time_limit;
    for (const std::string& line : command_lines) {
        // At least a moment: a step reached with no time left times out at once.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                                   std::chrono::milliseconds(1));
        CommandResult result = co_await execute_command(loop, line, left);
        // Recorded before the checks, so the failing step's output is in step_outputs too.
        outcome.step_outputs.push_back("$ " + line + "\n" + shown_output(result));
        if (result.timed_out) {
            // Reports the whole time_limit, not the share this step was given.
            outcome.error = "Tarnwick " + operation + " timed out after " + seconds_text(time_limit) + " in: " + line +
                            "\n" + result.stderr_text;
            break;
        }
        if (result.exit_status != 0) {
            outcome.error = "Command failed: " + line + "\n" + result.stderr_text;
            break;
        }
    }
    co_return outcome;
}

// Shared between the CommandJoins and each run's completion callback, so the callback can reach
// the map after the CommandJoins is gone.
struct CommandJoins::State {
    struct Run {
        explicit Run(async::EventLoop& loop) : done(loop) {}
        async::Event done;
        // Kept as long as the run: a coroutine lambda's task refers to its closure.
        Start start;
        std::exception_ptr failure;
        Json answer;
    };

    explicit State(async::EventLoop& loop) : loop(loop) {}
    async::EventLoop& loop;
    // At most one run per kind; an entry lives from the start of its run until that run's
    // completion callback.
    std::unordered_map<std::string, std::shared_ptr<Run>> running;
};

CommandJoins::CommandJoins(async::EventLoop& loop) : state_(std::make_shared<State>(loop)) {}

std::size_t CommandJoins::running() const { return state_->running.size(); }

async::Task<Json> CommandJoins::join(const std::string& kind, Start start) {
    // The state, not `this`: the run's end may come after the joins are gone.
    const std::shared_ptr<State> state = state_;
    std::shared_ptr<State::Run> run;
    // Joining an existing run: the `start` passed to this call is never invoked.
    if (auto found = state->running.find(kind); found != state->running.end()) {
        run = found->second;
        logger()->info("A {} command is already running: this request waits for its result", kind);
    } else {
        run = std::make_shared<State::Run>(state->loop);
        // Stored in the run before the call on the next line.
        run->start = std::move(start);
        state->running.emplace(kind, run);
        state->loop.spawn(run->start(), [state, kind, run](std::exception_ptr failure, std::optional<Json> answer) {
            run->failure = std::move(failure);
            if (answer) run->answer = std::move(*answer);
            state->running.erase(kind);  // first: a request from now on starts a new run
            run->done.set();
        });
    }
    co_await run->done.wait();
    // Each waiter rethrows the same stored exception.
    if (run->failure) std::rethrow_exception(run->failure);
    // Each waiter gets its own copy of the shared answer.
    co_return run->answer;
}

std::filesystem::path agent_defaults_module() {
    return std::filesystem::absolute(home_directory() / AGENTS_DIRECTORY / "defaults.js");
}

std::filesystem::path agent_defaults_declarations() {
    return std::filesystem::absolute(home_directory() / AGENTS_DIRECTORY / "defaults.d.ts");
}

PatchOutcome patch_agent_defaults() {
    try {
        const std::filesystem::path module = agent_defaults_module();
        const std::filesystem::path declarations = agent_defaults_declarations();
        // Creates the agents directory if it is missing, so the two writes have somewhere to go.
        std::filesystem::create_directories(module.parent_path());
        // The module is written before the declarations; an exception from either write ends the
        // patch with success false.
        json_io::write_file_atomic(module, DEFAULTS_MODULE_CONTENT);
        json_io::write_file_atomic(declarations, DEFAULTS_DECLARATIONS_CONTENT);
        return {true, "Patched: " + module.string() + " and " + declarations.string()};
    } catch (const std::exception& e) {
        logger()->error("Patching the gateway's agent defaults failed: {}", e.what());
        return {false, std::string("Patch failed: ") + e.what()};
    }
}

}  // namespace tc
