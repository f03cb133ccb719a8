#pragma once
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

// POST /api/process/...: start, stop, restart, health status, doctor, upgrade and reinstall
// of the gateway through its own command lines.
http::RouteGroup process_routes(RouterContext& state);

}  // namespace tc::routers
