#include "routers/status.hpp"

#include "schemas/status.hpp"
#include "services/config_manager/config_manager.hpp"

namespace tc::routers {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

http::RouteGroup status_routes(AppState& state) {
    http::RouteSpec status;
    status.method = "GET";
    status.path = "/status";
    status.operation = "get_status";
    status.summary = "Get Status";
    status.response = &schemas::ConfigStatusResponse();
    status.errors = {401};
    // Runs on a worker: the store lock may be held by a backup, and sampling waits 0.1 s.
    status.handler = [&state](http::Request&) -> http::HandlerResult {
        ConfigStatus config = state.store->get_status();
        SystemResourcesStatus machine = collect_system_resources(state.resource_sources);
        return Json{{"message", "Configuration status retrieved successfully"},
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
    };
    return {"status", "", "", {status}};
}

}  // namespace tc::routers
