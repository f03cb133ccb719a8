#include "services/gateway_control.hpp"

#include <deque>
#include <memory>

#include "async/event.hpp"
#include "async/event_loop.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc {

namespace {

const std::filesystem::path AGENTS_DIRECTORY = ".npm-global/lib/node_modules/tarnwick/dist/agents";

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

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("gateway_control");
    return instance;
}

// One package install at a time, in arrival order. Used on the event loop thread only.
class InstallTurns {
public:
    async::Task<void> acquire(async::EventLoop& loop) {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        auto turn = std::make_shared<async::Event>(loop);
        waiting_.push_back(turn);
        co_await turn->wait();  // the finishing holder passed the turn on to us
    }
    void release() {
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next->set();
    }

private:
    bool busy_ = false;
    std::deque<std::shared_ptr<async::Event>> waiting_;
};

InstallTurns& install_turns() {
    static InstallTurns turns;
    return turns;
}

struct TurnHolder {
    ~TurnHolder() { install_turns().release(); }
};

}  // namespace

const std::string& shown_output(const CommandResult& result) {
    return result.stdout_text.empty() ? result.stderr_text : result.stdout_text;
}

Json command_error(const CommandResult& result) {
    return result.exit_status != 0 ? Json(result.stderr_text) : Json(nullptr);
}

Json health_data(const CommandResult& result) {
    if (result.exit_status != 0 || result.stdout_text.empty()) return nullptr;
    Json data = extract_json_from_output(result.stdout_text);
    return data.is_object() ? data : Json(nullptr);
}

bool is_healthy(const Json& health_data) { return health_data.is_object() && !health_data.empty(); }

std::vector<std::string> fixed_issues(std::string_view doctor_output) {
    std::vector<std::string> issues;
    std::size_t start = 0;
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

async::Task<StepsOutcome> run_package_steps(async::EventLoop& loop, const std::vector<std::string>& command_lines) {
    co_await install_turns().acquire(loop);
    TurnHolder turn;
    StepsOutcome outcome;
    for (const std::string& line : command_lines) {
        CommandResult result = co_await execute_command(loop, line);
        outcome.step_outputs.push_back("$ " + line + "\n" + shown_output(result));
        if (result.exit_status != 0) {
            outcome.error = "Command failed: " + line + "\n" + result.stderr_text;
            break;
        }
    }
    co_return outcome;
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
        std::filesystem::create_directories(module.parent_path());
        json_io::write_file_atomic(module, DEFAULTS_MODULE_CONTENT);
        json_io::write_file_atomic(declarations, DEFAULTS_DECLARATIONS_CONTENT);
        return {true, "Patched: " + module.string() + " and " + declarations.string()};
    } catch (const std::exception& e) {
        logger()->error("Patching the gateway's agent defaults failed: {}", e.what());
        return {false, std::string("Patch failed: ") + e.what()};
    }
}

}  // namespace tc
