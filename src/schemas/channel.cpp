/*
 * Describes the channel configuration endpoints as records built once and held in function-local
 * statics. Three helpers in the anonymous namespace assemble them. with_platform and with_settings
 * each take a record by value, append one field and hand it back, so nesting them fixes the order
 * platform, then config. response starts a record based on SuccessResponse with a platform field.
 * Requests restrict platform to a closed set of three names, while responses carry it as a plain
 * string.
 */
#include "schemas/channel.hpp"

#include "schemas/base.hpp"

namespace tc::schemas {

using http::Default;
using http::Record;
using http::Type;

namespace {

// The platforms this server manages; any other name is refused by request validation.
Record with_platform(Record record) {
    // The set is closed, so supporting another platform means adding its name here; every request
    // built through with_platform then picks it up.
    record.field("platform", Type::one_of({"telegram", "dingtalk", "feishu"}), "Channel platform");
    return record;
}

Record with_settings(Record record, const char* description) {
    // The map's values are Type::any, so this record alone checks only that config is an object;
    // its members are not typed further.
    record.field("config", Type::map_of(Type::any()), description);
    return record;
}

Record response(const char* name, const char* description) {
    Record record(name, description, &SuccessResponse());
    // A plain string, not the closed set, so a response echoes the platform without checking it
    // against the three names.
    record.field("platform", Type::string(), "Channel platform");
    return record;
}

}  // namespace

const Record& GetChannelRequest() {
    static const Record record =
        (with_platform(Record("GetChannelRequest", "Request to get a channel configuration")));
    return record;
}

const Record& GetChannelResponse() {
    static const Record record = std::move(
        response("GetChannelResponse", "Channel configuration response")
            .field("config", Type::map_of(Type::any()).or_null(), "Channel configuration", Default{nullptr})
            .field("exists", Type::boolean(), "Whether the channel is configured"));
    return record;
}

const Record& SetChannelRequest() {
    // with_platform runs first, so platform precedes config in this record; ValidateChannelRequest
    // is built the same way.
    static const Record record = (with_settings(
        with_platform(Record("SetChannelRequest", "Request to set a channel configuration")),
        "Channel configuration (complete or partial)"));
    return record;
}

const Record& SetChannelResponse() {
    static const Record record = std::move(
        response("SetChannelResponse", "Response after setting a channel configuration")
            .field("backup_created", Type::boolean(), "Whether a backup was created")
            .field("config_path", Type::string(), "Path to Tarnwick config file"));
    return record;
}

const Record& DeleteChannelRequest() {
    static const Record record =
        (with_platform(Record("DeleteChannelRequest", "Request to delete a channel configuration")));
    return record;
}

const Record& DeleteChannelResponse() {
    static const Record record = std::move(
        response("DeleteChannelResponse", "Response after deleting a channel configuration")
            .field("backup_created", Type::boolean(), "Whether a backup was created")
            .field("deleted", Type::boolean(), "Whether the channel configuration was deleted"));
    return record;
}

const Record& ListChannelsResponse() {
    // Both lists default to empty containers, an empty object and an empty array.
    static const Record record = std::move(
        Record("ListChannelsResponse", "Response listing all channel configurations", &SuccessResponse())
            .field("channels", Type::map_of(Type::any()), "All channel configurations", Default{Json::object()})
            .field("configured_platforms", Type::array_of(Type::string()), "Names of configured platforms",
                   Default{Json::array()}));
    return record;
}

const Record& ValidateChannelRequest() {
    static const Record record = (with_settings(
        with_platform(Record("ValidateChannelRequest", "Request to validate a channel configuration")),
        "Channel configuration to validate"));
    return record;
}

const Record& ValidateChannelResponse() {
    static const Record record = std::move(
        response("ValidateChannelResponse", "Channel configuration validation result")
            .field("valid", Type::boolean(), "Whether the configuration is valid")
            .field("errors", Type::array_of(Type::string()), "Validation errors", Default{Json::array()}));
    return record;
}

}  // namespace tc::schemas
