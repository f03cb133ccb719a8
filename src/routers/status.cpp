/*
 * Answers GET /status with one JSON object that joins the configuration store's status snapshot
 * and a sample of the machine's resources taken through the event loop. The route group holds a
 * single async route whose handler captures the router context by reference, so that context must
 * outlive the route table.
 */
#include "routers/status.hpp"

#include "schemas/status.hpp"
#include "async/event_loop.hpp"
#include "services/config_manager/config_manager.hpp"

namespace tc::routers {

namespace {

// An absent value becomes JSON null instead of an omitted key, so every field of the response is
// present whether or not it is set.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

async::Task<http::HandlerResult> get_status(const RouterContext& state) {
    // A snapshot read: never waits for a write that holds the store.
    ConfigStatus config = state.store->get_status();
    // The store is read before this suspension, so the configuration figures come from the moment
    // before resource sampling starts.
    SystemResourcesStatus machine = co_await sample_system_resources(*state.loop, state.resource_sources);
    co_return Json{{"message", "Configuration status retrieved successfully"},
                {"config_path", config.config_path},
                {"server_config_path", config.server_config_path},
                {"default_model", optional_text(config.default_model)},
                {"fallback_models", config.fallback_models},
                {"memory_search_model", optional_text(config.memory_search_model)},
                {"total_models", config.total_models},
                {"api_key_configured", config.api_key_configured},
                {"auth_enabled", config.auth_enabled},
                {"last_backup", optional_text(config.last_backup)},
                {"system_resources", machine.to_json()}};
}

}  // namespace

// The group has an empty prefix, so the route is served at /status itself.
http::RouteGroup status_routes(RouterContext& state) {
    return {"status", "", "",
            {
                {.method = "GET",
                 .path = "/status",
                 .operation = "get_status",
                 .summary = "Get Status",
                 .response = &schemas::ConfigStatusResponse(),
                 .errors = {401},
                 .async_handler = [&state](http::Request&) { return get_status(state); }},
            }};
}

}  // namespace tc::routers
