/*
 * Routes under /api/process run gateway commands on the event loop and turn each result into a
 * JSON answer: start, stop, restart, health, doctor, upgrade and reinstall. Every handler hands a
 * kind name and a run function to one shared CommandJoins, so concurrent requests of the same kind
 * share a single run and its answer. Single commands are bounded by the command time limit, and
 * package steps by the upgrade limit. After successful upgrade steps, agent defaults are patched
 * on a blocking worker. base_answer sets success to true in every answer built here, and the
 * outcome of the run goes in the error and exit_status fields.
 */
#include "routers/process.hpp"

#include <memory>

#include "async/event_loop.hpp"
#include "schemas/process.hpp"
#include "services/gateway_control.hpp"

namespace tc::routers {

namespace {

namespace commands = gateway_commands;

// success is true even in a failed upgrade's answer, so callers must read error to learn the
// outcome.
Json base_answer(const char* message) { return Json{{"success", true}, {"message", message}}; }

// An exit_status of -1 is answered as null; any other value, including other negatives, is
// answered as a number.
Json exit_status_of(const CommandResult& result) {
    return result.exit_status == -1 ? Json(nullptr) : Json(result.exit_status);
}

// Shared by start, stop, restart, status and doctor; upgrade and reinstall use
// state.command_limits.upgrade instead.
std::chrono::milliseconds command_limit(const RouterContext& state) { return state.command_limits.command; }

// start, stop and restart: one command, its shown output and error.
async::Task<Json> run_single_command(RouterContext& state, const std::string& command, const char* message) {
    CommandResult result = co_await execute_command(*state.loop, command, command_limit(state));
    Json answer = base_answer(message);
    answer["command"] = command;
    answer["output"] = shown_output(result);
    answer["error"] = command_error(result, command);
    answer["exit_status"] = exit_status_of(result);
    co_return answer;  // the start record adds its `pid`, always null
}

async::Task<Json> process_status(RouterContext& state) {
    CommandResult result = co_await execute_command(*state.loop, commands::HEALTH, command_limit(state));
    Json data = health_data(result);
    Json answer = base_answer("Tarnwick health status retrieved");
    answer["command"] = commands::HEALTH;
    // healthy is computed from the parsed health data; raw_output still carries the shown output
    // alongside it.
    answer["healthy"] = is_healthy(data);
    answer["health_data"] = std::move(data);
    answer["raw_output"] = shown_output(result);
    answer["error"] = command_error(result, commands::HEALTH);
    answer["exit_status"] = exit_status_of(result);
    co_return answer;
}

async::Task<Json> process_doctor(RouterContext& state) {
    CommandResult result = co_await execute_command(*state.loop, commands::DOCTOR, command_limit(state));
    Json answer = base_answer("Tarnwick doctor command executed");
    answer["command"] = commands::DOCTOR;
    answer["output"] = shown_output(result);
    // fixed_issues reads the raw stdout text, not the shown output.
    answer["fixed_issues"] = fixed_issues(result.stdout_text);
    answer["error"] = command_error(result, commands::DOCTOR);
    answer["exit_status"] = exit_status_of(result);
    co_return answer;
}

async::Task<Json> process_upgrade(RouterContext& state) {
    const std::string operation = "upgrade";
    StepsOutcome steps =
        co_await run_package_steps(*state.loop, commands::UPGRADE, state.command_limits.upgrade, operation);
    Json answer = base_answer(steps.error ? "Tarnwick upgrade failed" : "Tarnwick upgrade completed");
    answer["commands"] = commands::UPGRADE;
    // When a step fails, no patch runs, and patch_success and patch_message are absent from the
    // answer.
    if (!steps.error) {
        // After the restart, so a running gateway is not restarted again on patched files.
        auto patch = [] { return patch_agent_defaults(); };
        // run_blocking keeps the patch off the loop thread. Its message is appended as an extra
        // step, so step_outputs lists it after the package steps.
        PatchOutcome patched = co_await state.loop->run_blocking(patch);
        steps.step_outputs.push_back("$ patch defaults\n" + patched.message);
        answer["patch_success"] = patched.success;
        answer["patch_message"] = patched.message;
    }
    answer["step_outputs"] = steps.step_outputs;
    answer["error"] = steps.error ? Json(*steps.error) : Json(nullptr);
    co_return answer;
}

// Uses the same step runner and time limit as upgrade, but no patch follows.
async::Task<Json> process_reinstall(RouterContext& state) {
    const std::string operation = "reinstall";
    StepsOutcome steps =
        co_await run_package_steps(*state.loop, commands::REINSTALL, state.command_limits.upgrade, operation);
    Json answer = base_answer(steps.error ? "Tarnwick reinstall failed" : "Tarnwick reinstall completed");
    answer["commands"] = commands::REINSTALL;
    answer["step_outputs"] = steps.step_outputs;
    answer["error"] = steps.error ? Json(*steps.error) : Json(nullptr);
    co_return answer;
}

// A request of a kind whose run is in progress waits for that run and answers its outcome;
// otherwise it starts the run (`start`). One child per kind at a time, however many ask.
async::Task<http::HandlerResult> joined(std::shared_ptr<CommandJoins> joins, std::string kind,
                                        CommandJoins::Start start) {
    // joins is a shared_ptr copy and kind is owned by value, so both live in the coroutine frame
    // for as long as it waits on the join.
    Json answer = co_await joins->join(kind, std::move(start));
    co_return answer;
}

http::RouteSpec process_route(const char* path, const char* operation, const char* summary,
                              const http::Record& request, const http::Record& response, http::AsyncHandler handler) {
    // Every process route is a POST that lists errors 401 and 500 only; the request and response
    // records are kept by address.
    return {.method = "POST",
            .path = path,
            .operation = operation,
            .summary = summary,
            .request = &request,
            .response = &response,
            .errors = {401, 500},
            .async_handler = std::move(handler)};
}

}  // namespace

http::RouteGroup process_routes(RouterContext& state) {
    using namespace schemas;
    // One CommandJoins serves all seven handlers, so runs are told apart by kind name alone; the
    // /status route joins under "health".
    auto joins = std::make_shared<CommandJoins>(*state.loop);
    // Each kind's handler: the kind's name and how to start its run.
    auto handler = [joins](const char* kind, auto run) -> http::AsyncHandler {
        return [joins, kind, run](http::Request&) {
            // run is copied into every Start, and join invokes that Start only when no run of this
            // kind is in progress.
            CommandJoins::Start start = [run] { return run(); };
            return joined(joins, kind, std::move(start));
        };
    };
    return {"process", "/api/process", "process",
            {
                process_route("/start", "process_start", "Process Start", ProcessStartRequest(),
                              ProcessStartResponse(), handler("start", [&state] {
                                  // Each run captures state by reference, so the RouterContext
                                  // must outlive every run these routes start.
                                  return run_single_command(state, commands::START, "Tarnwick start command executed");
                              })),
                process_route("/stop", "process_stop", "Process Stop", ProcessStopRequest(), ProcessStopResponse(),
                              handler("stop", [&state] {
                                  return run_single_command(state, commands::STOP, "Tarnwick stop command executed");
                              })),
                process_route("/restart", "process_restart", "Process Restart", ProcessRestartRequest(),
                              ProcessRestartResponse(), handler("restart", [&state] {
                                  return run_single_command(state, commands::RESTART,
                                                            "Tarnwick restart command executed");
                              })),
                process_route("/status", "process_status", "Process Status", ProcessStatusRequest(),
                              ProcessStatusResponse(), handler("health", [&state] { return process_status(state); })),
                process_route("/doctor", "process_doctor", "Process Doctor", ProcessDoctorRequest(),
                              ProcessDoctorResponse(), handler("doctor", [&state] { return process_doctor(state); })),
                process_route("/upgrade", "process_upgrade", "Process Upgrade", ProcessUpgradeRequest(),
                              ProcessUpgradeResponse(),
                              handler("upgrade", [&state] { return process_upgrade(state); })),
                process_route("/reinstall", "process_reinstall", "Process Reinstall", ProcessReinstallRequest(),
                              ProcessReinstallResponse(),
                              handler("reinstall", [&state] { return process_reinstall(state); })),
            }};
}

}  // namespace tc::routers
