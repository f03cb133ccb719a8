#include "routers/web.hpp"

#include <array>
#include <string_view>

#include "http/static_files.hpp"

namespace tc::routers {

http::RouteGroup health_routes() {
    http::RouteSpec health;
    health.method = "GET";
    health.path = "/health";
    health.operation = "health_check";
    health.summary = "Health Check";
    health.execution = http::Execution::event_loop;
    health.guarded = false;
    health.handler = [](http::Request&) -> http::HandlerResult { return Json{{"status", "healthy"}}; };
    return {"health", "", "", {health}};
}

http::RouteGroup static_routes(const AppState& state) {
    http::RouteGroup group{"static", "/static", "", {}};
    if (!state.static_dir_at_start) return group;
    http::RouteSpec files;
    files.method = "GET";
    files.path = "/{path:path}";
    files.operation = "static";
    files.execution = http::Execution::event_loop;
    files.guarded = false;
    files.in_schema = false;
    files.handler = [&state](http::Request& request) -> http::HandlerResult {
        auto file = http::resolve_static_file(state.static_dir, request.path_params["path"]);
        if (!file) throw http::HttpError(404, "Not Found");
        return http::Response::file_at(*file, http::content_type_for(*file));
    };
    group.routes.push_back(files);
    return group;
}

http::RouteGroup spa_routes(const AppState& state) {
    http::RouteSpec spa;
    spa.method = "GET";
    spa.path = "/{full_path:path}";
    spa.operation = "serve_spa";
    spa.summary = "Serve Spa";
    spa.execution = http::Execution::event_loop;
    spa.guarded = false;
    spa.in_schema = false;
    spa.handler = [&state](http::Request& request) -> http::HandlerResult {
        const std::string& full_path = request.path_params["full_path"];
        // Plain prefix tests: "healthz" and "docsearch" are refused too, "api" alone is not.
        static constexpr std::array<std::string_view, 5> reserved{"api/", "docs", "openapi.json", "health",
                                                                  "static/"};
        for (auto prefix : reserved) {
            if (full_path.starts_with(prefix)) throw http::HttpError(404, "Not found");
        }
        std::filesystem::path index = state.static_dir / "index.html";
        std::error_code ec;
        if (std::filesystem::is_regular_file(index, ec)) {
            return http::Response::file_at(index, "text/html; charset=utf-8");
        }
        return Json{{"message", "Tarnwick Configuration API"}, {"version", "1.0.0"}, {"docs", "/docs"}};
    };
    return {"spa", "", "", {spa}};
}

}  // namespace tc::routers
