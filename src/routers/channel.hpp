#pragma once
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

// /api/channel/...: read, write, remove, list and check the gateway's messaging channels.
http::RouteGroup channel_routes(RouterContext& state);

}  // namespace tc::routers
