#include "app/assembly.hpp"

#include <malloc.h>

#include <chrono>
#include <memory>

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
#include "utils/logging.hpp"

namespace tc {

void assemble_application(http::Application& app, RouterContext& state, const AssemblySettings& settings) {
    if (auto gate = http::ip_whitelist_gate(settings.ip_whitelist)) app.add_gate(std::move(*gate));
    if (!settings.token_configured) {
        app.add_gate(http::local_access_gate(http::local_host_rules(env_value("TARNWICK_CONSOLE_ALLOWED_HOSTS"))));
    }
    app.set_cors({true, {"X-Error-Code"}});
    app.add_error_translator(routers::store_refusal_error);

    http::Guard guard = http::bearer_token_guard(state.bearer_token, &http::token_failures());
    app.set_authenticator([&token = state.bearer_token](const http::Request& request) {
        return http::bearer_token_accepted(token, request);  // the token is filled in at start-up
    });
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

namespace {

constexpr auto MEMORY_CHECK_PAUSE = std::chrono::seconds(2);
// Free heap past this goes back to the system; below it, keeping it saves the next request
// the page faults.
constexpr std::size_t KEPT_FREE_BYTES = 16 * 1024 * 1024;

// The allocator's figures as of the last trim: a trim leaves its pages counted as free, so
// the same figures again mean there is nothing new to hand back.
struct HeapFigures {
    std::size_t arena = 0;
    std::size_t in_use = 0;
    std::size_t free = 0;
    bool operator==(const HeapFigures&) const = default;
};

// On the pool: walking the arenas and trimming a fragmented heap can take milliseconds.
void trim_when_worth_it(HeapFigures& last_trimmed) {
    const struct mallinfo2 info = ::mallinfo2();
    const HeapFigures now{info.arena, info.uordblks, info.fordblks};
    if (now.free <= KEPT_FREE_BYTES || now == last_trimmed) return;
    ::malloc_trim(0);
    const struct mallinfo2 after = ::mallinfo2();
    last_trimmed = {after.arena, after.uordblks, after.fordblks};
}

async::Task<void> check_heap(async::EventLoop& loop, std::shared_ptr<HeapFigures> last_trimmed) {
    auto job = [last_trimmed] { trim_when_worth_it(*last_trimmed); };
    co_await loop.run_blocking(job);
}

}  // namespace

void warn_if_weak_token(const std::optional<std::string>& token) {
    if (!token || token->size() >= MIN_TOKEN_LENGTH) return;
    log::get("main")->warn("The bearer token (TARNWICK_CONSOLE_API_TOKEN) is shorter than {} characters: it can be "
                           "guessed. Use a long random one.",
                           MIN_TOKEN_LENGTH);
}

void return_freed_memory_periodically(http::Server& server, async::EventLoop& loop) {
    auto last_trimmed = std::make_shared<HeapFigures>();
    auto check = [&loop, last_trimmed] { return check_heap(loop, last_trimmed); };
    server.add_periodic_job("memory return", MEMORY_CHECK_PAUSE, check);
}

}  // namespace tc
