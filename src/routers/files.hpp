#pragma once
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

// /api/files: the file manager over the home directory.
http::RouteGroup files_routes(RouterContext& state);

}  // namespace tc::routers
