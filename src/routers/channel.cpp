/*
 * Exposes the gateway's per-platform channel entries over HTTP by handing each request to the
 * configuration store. Every handler takes the platform name from the request record. Get, list
 * and validate answer from the store on the event loop and change nothing. Set and delete are
 * coroutines that await the store's write and turn a write reported unsuccessful into a 500. Write
 * replies echo the platform and say whether the store made a backup.
 */
#include "routers/channel.hpp"

#include "schemas/channel.hpp"
#include "services/config_manager/config_manager.hpp"

namespace tc::routers {

namespace {

// Expects the record to hold platform as a string; get<std::string> throws on any other type.
std::string platform_of(const http::Request& request) { return request.record["platform"].get<std::string>(); }

http::HandlerResult get_channel(const RouterContext& state, const http::Request& request) {
    const std::string platform = platform_of(request);
    // A platform with no entry still answers 200, with exists false and config as the store
    // returns it.
    ChannelEntry entry = state.store->get_channel_config(platform);
    return Json{{"message", "Channel configuration for " + platform},
                {"platform", platform},
                {"config", std::move(entry.config)},
                {"exists", entry.exists}};
}

http::HandlerResult list_channels(const RouterContext& state) {
    Json channels = state.store->list_channel_configs();
    Json platforms = Json::array();
    // configured_platforms is the key list of the returned object, so {"slack": {...}, "irc":
    // {...}} names both platforms beside the full channels object.
    for (const auto& [name, entry] : channels.items()) platforms.push_back(name);
    return Json{{"message", "Channel configurations retrieved successfully"},
                {"channels", std::move(channels)},
                {"configured_platforms", std::move(platforms)}};
}

http::HandlerResult validate_channel(const RouterContext& state, const http::Request& request) {
    const std::string platform = platform_of(request);
    // Only checks the entry against the store's rules and writes nothing. A rejected entry still
    // answers 200, with valid false and the store's error list.
    ChannelValidation validation = state.store->validate_channel_config(platform, request.record["config"]);
    return Json{{"message", "Configuration validation completed"},
                {"platform", platform},
                {"valid", validation.valid},
                {"errors", std::move(validation.errors)}};
}

async::Task<http::HandlerResult> set_channel(RouterContext& state, http::Request& request) {
    const std::string platform = platform_of(request);
    const Json& settings = request.record["config"];
    // The store checks the entry as merged with the file it reloads, and answers a broken one
    // with its refusal (400 "Invalid configuration: ..."); an unreadable file is 409, a file
    // grown past what the store reads 413.
    const ChannelWrite written = co_await state.store->save_channel(platform, settings);
    // Refusals the store raises keep their own status. Only a write that returns with success
    // false becomes this 500.
    if (!written.success) throw http::HttpError(500, "Failed to save channel configuration");
    // backup_created only tells whether the store returned a backup reference; the reference
    // itself stays out of the reply, and config_path names the file the store writes.
    co_return Json{{"message", "Channel configuration for " + platform + " saved successfully"},
                   {"platform", platform},
                   {"backup_created", written.backup_reference.has_value()},
                   {"config_path", state.store->tarnwick_config_path()}};
}

async::Task<http::HandlerResult> delete_channel(RouterContext& state, http::Request& request) {
    const std::string platform = platform_of(request);
    const ChannelRemoval removal = co_await state.store->remove_channel(platform);
    if (!removal.success) throw http::HttpError(500, "Failed to delete channel configuration");
    // Removing an absent platform is not an error: success with deleted false answers 200 with the
    // message "Channel <platform> not found".
    co_return Json{{"message", "Channel " + platform + (removal.deleted ? " deleted" : " not found")},
                   {"platform", platform},
                   {"backup_created", removal.backup_reference.has_value()},
                   {"deleted", removal.deleted}};
}

}  // namespace

// The handlers capture state by reference, so the context must outlive the route table. Set and
// delete are registered as async handlers and set no execution field.
http::RouteGroup channel_routes(RouterContext& state) {
    using namespace schemas;
    // Reads answer from the store's snapshot on the loop; writes wait in the store's queue.
    return {"channel", "/api/channel", "channel",
            {
                {.method = "POST",
                 .path = "/get",
                 .operation = "get_channel_config",
                 .summary = "Get Channel Config",
                 .request = &GetChannelRequest(),
                 .response = &GetChannelResponse(),
                 .errors = {401},
                 .handler = [&state](http::Request& r) { return get_channel(state, r); },
                 .execution = http::Execution::event_loop},
                {.method = "POST",
                 .path = "/set",
                 .operation = "set_channel_config",
                 .summary = "Set Channel Config",
                 .request = &SetChannelRequest(),
                 .response = &SetChannelResponse(),
                 .errors = {400, 401, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return set_channel(state, r); }},
                {.method = "POST",
                 .path = "/delete",
                 .operation = "delete_channel_config",
                 .summary = "Delete Channel Config",
                 .request = &DeleteChannelRequest(),
                 .response = &DeleteChannelResponse(),
                 .errors = {401, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return delete_channel(state, r); }},
                {.method = "GET",
                 .path = "/list",
                 .operation = "list_channel_configs",
                 .summary = "List Channel Configs",
                 .response = &ListChannelsResponse(),
                 .errors = {401},
                 .handler = [&state](http::Request&) { return list_channels(state); },
                 .execution = http::Execution::event_loop},
                {.method = "POST",
                 .path = "/validate",
                 .operation = "validate_channel_config",
                 .summary = "Validate Channel Config",
                 .request = &ValidateChannelRequest(),
                 .response = &ValidateChannelResponse(),
                 .errors = {400, 401},
                 .handler = [&state](http::Request& r) { return validate_channel(state, r); },
                 .execution = http::Execution::event_loop},
            }};
}

}  // namespace tc::routers
