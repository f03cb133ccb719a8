#pragma once
// The open routes: /health, the web interface's static files and its catch-all.
#include "routers/context.hpp"
#include "http/route_table.hpp"

namespace tc::routers {

http::RouteGroup health_routes();
// Empty when the static directory did not exist at start.
http::RouteGroup static_routes(const RouterContext& state);
// `serve_spa`: GET on any path that no earlier route took.
http::RouteGroup spa_routes(const RouterContext& state);

}  // namespace tc::routers
