#include "app/assembly.hpp"

#include "http/access/bearer_token.hpp"
#include "http/access/ip_whitelist.hpp"
#include "http/access/local_access.hpp"
#include "http/openapi.hpp"
#include "routers/auth.hpp"
#include "routers/channel.hpp"
#include "routers/config_restore.hpp"
#include "routers/files.hpp"
#include "routers/manual_json.hpp"
#include "routers/model_provider.hpp"
#include "routers/process.hpp"
#include "routers/status.hpp"
#include "routers/store_refusals.hpp"
#include "routers/terminal.hpp"
#include "routers/web.hpp"
#include "schemas/base.hpp"
#include "services/config_manager/channel_settings.hpp"
#include "utils/home.hpp"

namespace tc {

void assemble_application(http::Application& app, RouterContext& state, const AssemblySettings& settings) {
    if (auto gate = http::ip_whitelist_gate(settings.ip_whitelist)) app.add_gate(std::move(*gate));
    if (!settings.token_configured) {
        app.add_gate(http::local_access_gate(http::local_host_rules(env_value("TARNWICK_CONSOLE_ALLOWED_HOSTS"))));
    }
    app.set_cors({true, {"X-Error-Code"}});
    app.add_error_translator(routers::store_refusal_error);

    http::Guard guard = http::bearer_token_guard(state.bearer_token);
    http::ApiDescriptionOptions description{&schemas::ErrorResponse(), state.resource_dir / "docs-assets",
                                           {&channels::TelegramChannelConfig(), &channels::DingTalkChannelConfig(),
                                            &channels::FeishuChannelConfig()}};
    app.add_group(http::api_description_routes(app, std::move(description)));
    app.add_group(routers::health_routes());
    app.add_group(routers::status_routes(state), guard);
    // The endpoint groups, in their fixed order.
    app.add_group(routers::auth_routes(state), guard);
    app.add_group(routers::channel_routes(state), guard);
    app.add_group(routers::files_routes(state), guard);
    app.add_group(routers::manual_json_routes(state), guard);
    app.add_group(routers::model_provider_routes(state), guard);
    app.add_group(routers::process_routes(state), guard);
    app.add_group(routers::config_restore_routes(state), guard);
    app.add_group(routers::terminal_routes(state));  // checks its token itself
    app.add_group(routers::static_routes(state));
    app.add_group(routers::spa_routes(state));
}

}  // namespace tc
