#include "app/assembly.hpp"

#include "app/access.hpp"
#include "http/local_access.hpp"
#include "http/openapi.hpp"
#include "routers/auth.hpp"
#include "routers/status.hpp"
#include "routers/web.hpp"
#include "schemas/base.hpp"

namespace tc {

void assemble_application(http::Application& app, RouterContext& state, const AssemblySettings& settings) {
    if (auto gate = ip_whitelist_gate(settings.ip_whitelist)) app.add_gate(std::move(*gate));
    if (!settings.token_configured) app.add_gate(http::local_access_gate());
    app.set_cors({true, {"X-Error-Code"}});

    http::Guard guard = bearer_token_guard(state);
    app.add_group(http::api_description_routes(
        app, {&schemas::ErrorResponse(), state.resource_dir / "docs-assets"}));
    app.add_group(routers::health_routes());
    app.add_group(routers::status_routes(state), guard);
    // The endpoint groups, in their fixed order.
    app.add_group(routers::auth_routes(state), guard);
    app.add_group(routers::static_routes(state));
    app.add_group(routers::spa_routes(state));
}

}  // namespace tc
