/*
 * Builds three route groups: an unguarded health check, static files under /static, and a
 * catch-all that serves the single-page interface. The handlers capture the router context by
 * reference, so it must outlive the route table. The catch-all refuses reserved prefixes with 404.
 * It serves index.html from the static directory when that file is present, and otherwise answers
 * with a small JSON description.
 */
#include "routers/web.hpp"

#include <array>
#include <string_view>

#include "http/static_files.hpp"

namespace tc::routers {

namespace {

http::HandlerResult serve_static(const RouterContext& state, http::Request& request) {
    const std::string relative = request.path_params.at("path");
    auto answer = http::static_file_answer(state.static_dir, relative, request, http::cache_control_for(relative));
    // An empty answer means no file served this path, which becomes 404.
    if (!answer) throw http::HttpError(404, "Not Found");
    return std::move(*answer);
}

http::HandlerResult serve_spa(const RouterContext& state, http::Request& request) {
    const std::string& full_path = request.path_params.at("full_path");
    // Plain prefix tests: "healthz" and "docsearch" are refused too, "api" alone is not.
    static constexpr std::array<std::string_view, 5> reserved{"api/", "docs", "openapi.json", "health", "static/"};
    // For example, "api/keys" and "static/app.js" are refused, while "apiary" and "settings" go on
    // to the index page.
    for (auto prefix : reserved) {
        if (full_path.starts_with(prefix)) throw http::HttpError(404, "Not found");
    }
    // Looked for at each request: the interface may be installed while the server runs.
    if (auto page = http::static_file_answer(state.static_dir, "index.html", request, http::no_cache)) {
        // Served with no_cache, so a browser picks up a newly installed interface without stale
        // copies.
        return std::move(*page);
    }
    // Reached while index.html is missing, so the root still answers, pointing clients at /docs.
    return Json{{"message", "Tarnwick Configuration API"}, {"version", "1.0.0"}, {"docs", "/docs"}};
}

}  // namespace

// The route is unguarded and runs on the event loop, so it answers without credentials.
http::RouteGroup health_routes() {
    return {"health", "", "",
            {
                {.method = "GET",
                 .path = "/health",
                 .operation = "health_check",
                 .summary = "Health Check",
                 .handler = [](http::Request&) -> http::HandlerResult { return Json{{"status", "healthy"}}; },
                 .execution = http::Execution::event_loop,
                 .guarded = false},
            }};
}

http::RouteGroup static_routes(const RouterContext& state) {
    // This is decided once, when the group is built. With no static directory at start, the group
    // has no routes, even if the directory appears later; the index page is checked on each
    // request instead.
    if (!state.static_dir_at_start) return {"static", "/static", "", {}};
    return {"static", "/static", "",
            {
                {.method = "GET",
                 .path = "/{path:path}",
                 .operation = "static",
                 .handler = [&state](http::Request& request) { return serve_static(state, request); },
                 .execution = http::Execution::event_loop,
                 .guarded = false,
                 .in_schema = false},
            }};
}

// The path parameter matches any remaining path, so every GET not served elsewhere reaches
// serve_spa.
http::RouteGroup spa_routes(const RouterContext& state) {
    return {"spa", "", "",
            {
                {.method = "GET",
                 .path = "/{full_path:path}",
                 .operation = "serve_spa",
                 .summary = "Serve Spa",
                 .handler = [&state](http::Request& request) { return serve_spa(state, request); },
                 .execution = http::Execution::event_loop,
                 .guarded = false,
                 .in_schema = false},
            }};
}

}  // namespace tc::routers
