#pragma once
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

// /api/manual-json-operation/...: read and write any value of the gateway configuration by JSONPath.
http::RouteGroup manual_json_routes(RouterContext& state);

}  // namespace tc::routers
