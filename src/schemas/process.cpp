/*
 * Defines the request and response records of the gateway process endpoints: start, stop, restart,
 * status, doctor, upgrade and reinstall. Every request is an empty record, so any JSON object body
 * is accepted. Each response is built with SuccessResponse() and then gets the fields of its
 * command. The shared helpers append the error field and, for the single-command and status
 * responses, the exit status right after it. Each accessor builds its record once, in a
 * function-local static on its first call, and returns that same reference afterwards.
 */
#include "schemas/process.hpp"

#include "schemas/base.hpp"
#include "services/gateway_control.hpp"

namespace tc::schemas {

using http::Default;
using http::Record;
using http::Type;

namespace {

// The requests carry nothing: the body must be a JSON object, and its members are ignored.
Record empty_request(const char* name, const char* description) { return Record(name, description); }

// Appends a nullable string error that defaults to null and returns the same record, so calls can
// be chained; with_exit_status is applied to its result.
Record& with_error(Record& record) {
    return record.field("error", Type::string().or_null(), "Error message if failed", Default{nullptr});
}

// After the error: how the command ended, so a failure can be told apart without reading its text.
Record& with_exit_status(Record& record) {
    // Uses the convention execute_command produces: an exit code from 0 to 255, or the negated
    // signal number, so a command ended by signal 15 reports -15.
    return record.field("exit_status", Type::integer().or_null(),
                        "The command's exit status (0-255; minus the signal number when a signal ended it); "
                        "null when unknown",
                        Default{nullptr});
}

// start, stop and restart: the command, the pid (start only), the output and the error.
Record single_command_response(const char* name, const char* description, const std::string& command,
                               bool with_pid) {
    // The command field defaults to the fixed command line passed in, so the response names what
    // ran. Only start adds a pid, which is nullable.
    Record record(name, description, &SuccessResponse());
    record.field("command", Type::string(), "", Default{command});
    if (with_pid) record.field("pid", Type::integer().or_null(), "Process ID if available", Default{nullptr});
    record.field("output", Type::string(), "Command output", Default{""});
    // with_exit_status returns a reference to the local record; std::move makes it an rvalue, so
    // the return moves the record out instead of copying it.
    return std::move(with_exit_status(with_error(record)));
}

}  // namespace

const Record& ProcessStartRequest() {
    // Built on the first call and kept for the life of the program; C++ initialises a
    // function-local static only once, even when the first calls are concurrent.
    static const Record record = empty_request("ProcessStartRequest", "Request to start Tarnwick");
    return record;
}

const Record& ProcessStopRequest() {
    static const Record record = empty_request("ProcessStopRequest", "Request to stop Tarnwick");
    return record;
}

const Record& ProcessRestartRequest() {
    static const Record record = empty_request("ProcessRestartRequest", "Request to restart Tarnwick");
    return record;
}

const Record& ProcessStatusRequest() {
    static const Record record = empty_request("ProcessStatusRequest", "Request for Tarnwick health status");
    return record;
}

const Record& ProcessDoctorRequest() {
    static const Record record = empty_request("ProcessDoctorRequest", "Request to run Tarnwick doctor");
    return record;
}

const Record& ProcessUpgradeRequest() {
    static const Record record = empty_request("ProcessUpgradeRequest", "Request to upgrade Tarnwick");
    return record;
}

const Record& ProcessReinstallRequest() {
    static const Record record = empty_request("ProcessReinstallRequest", "Request to reinstall Tarnwick");
    return record;
}

const Record& ProcessStartResponse() {
    static const Record record = single_command_response("ProcessStartResponse", "Response for Tarnwick start",
                                                         gateway_commands::START, true);
    return record;
}

const Record& ProcessStopResponse() {
    static const Record record = single_command_response("ProcessStopResponse", "Response for Tarnwick stop",
                                                         gateway_commands::STOP, false);
    return record;
}

const Record& ProcessRestartResponse() {
    static const Record record = single_command_response("ProcessRestartResponse", "Response for Tarnwick restart",
                                                         gateway_commands::RESTART, false);
    return record;
}

const Record& ProcessStatusResponse() {
    // Has the same command, error and exit-status pattern as the single-command responses, but
    // carries health_data (the parsed health JSON or null), raw_output and healthy. healthy
    // defaults to false, so an unset result reads as unhealthy.
    static const Record record = std::move(with_exit_status(
        with_error(Record("ProcessStatusResponse", "Response for Tarnwick health status", &SuccessResponse())
                       .field("command", Type::string(), "", Default{gateway_commands::HEALTH})
                       .field("health_data", Type::map_of(Type::any()).or_null(), "Parsed health check JSON data",
                              Default{nullptr})
                       .field("raw_output", Type::string(), "Raw command output", Default{""})
                       .field("healthy", Type::boolean(), "Whether Tarnwick is healthy", Default{false}))));
    return record;
}

const Record& ProcessDoctorResponse() {
    static const Record record = std::move(with_exit_status(
        with_error(Record("ProcessDoctorResponse", "Response for Tarnwick doctor", &SuccessResponse())
                       .field("command", Type::string(), "", Default{gateway_commands::DOCTOR})
                       .field("output", Type::string(), "Command output", Default{""})
                       .field("fixed_issues", Type::array_of(Type::string()), "List of issues that were fixed",
                              Default{Json::array()}))));
    return record;
}

const Record& ProcessUpgradeResponse() {
    // An upgrade runs several commands, so it has a commands list and per-step outputs in place of
    // one command and output, and no exit status. Its patch fields are appended after the error
    // field.
    static const Record record = std::move(
        with_error(Record("ProcessUpgradeResponse", "Response for Tarnwick upgrade", &SuccessResponse())
                       .field("commands", Type::array_of(Type::string()), "Commands executed during upgrade",
                              Default{gateway_commands::UPGRADE})
                       .field("step_outputs", Type::array_of(Type::string()), "Output from each command step",
                              Default{Json::array()}))
            .field("patch_success", Type::boolean(), "Whether the patch operation succeeded", Default{false})
            .field("patch_message", Type::string(), "Message about the patch operation", Default{""}));
    return record;
}

const Record& ProcessReinstallResponse() {
    // Has the same shape as the upgrade response, without the patch fields.
    static const Record record = std::move(
        with_error(Record("ProcessReinstallResponse", "Response for Tarnwick reinstall", &SuccessResponse())
                       .field("commands", Type::array_of(Type::string()), "Commands executed during reinstall",
                              Default{gateway_commands::REINSTALL})
                       .field("step_outputs", Type::array_of(Type::string()), "Output from each command step",
                              Default{Json::array()})));
    return record;
}

}  // namespace tc::schemas
