#pragma once
#include "routers/context.hpp"
#include "http/route_table.hpp"

namespace tc::routers {

// POST /api/auth: tests a provider API key against the stored one.
http::RouteGroup auth_routes(RouterContext& state);

}  // namespace tc::routers
