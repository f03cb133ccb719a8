#pragma once
#include "routers/context.hpp"
#include "http/route_table.hpp"

namespace tc::routers {

// GET /status: configuration figures from the store and machine figures from the kernel.
http::RouteGroup status_routes(RouterContext& state);

}  // namespace tc::routers
