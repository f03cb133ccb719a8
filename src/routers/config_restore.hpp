#pragma once
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

// POST /api/config-restore/...: the backup history page by page, restores from it (each
// followed by a gateway restart), and the file versions of one commit for the history view.
http::RouteGroup config_restore_routes(RouterContext& state);

}  // namespace tc::routers
