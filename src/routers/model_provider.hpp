#pragma once
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

// /api/model_provider/...: the provider API key, the catalogue refresh, the model list, the
// default, fallback and memory-search models, and the two ways back (git rollback, forced reset).
http::RouteGroup model_provider_routes(RouterContext& state);

}  // namespace tc::routers
