/*
 * Answers two authentication queries: whether an offered provider API key matches the key the
 * store holds, and whether requests need the bearer token. validate_auth reads the key from the
 * store at each call, so a key changed through the store applies to the next request. auth_mode
 * reads only the token held in the context. Both reply with plain JSON built by auth_answer or
 * inline.
 */
#include "routers/auth.hpp"

#include "schemas/auth.hpp"
#include "services/config_manager/config_manager.hpp"
#include "utils/hashing.hpp"

namespace tc::routers {

namespace {

Json auth_answer(const char* message, bool valid, bool auth_enabled) {
    return Json{{"message", message}, {"valid", valid}, {"auth_enabled", auth_enabled}};
}

// No stored key, or an empty one, turns the check off: every request is answered valid with
// auth_enabled false, and api_key is never read.
http::HandlerResult validate_auth(const RouterContext& state, const http::Request& request) {
    std::optional<std::string> expected = state.store->get_api_key();
    if (!expected || expected->empty()) {
        return auth_answer("Authentication not enabled, access granted", true, false);
    }
    const Json& offered = request.record["api_key"];
    if (offered.is_null()) return auth_answer("API key required", false, true);
    // The offered string is compared with constant_time_equals. A wrong key is not an error here:
    // it answers with valid false and the "API key invalid" message.
    bool valid = constant_time_equals(offered.get_ref<const std::string&>(), *expected);
    return auth_answer(valid ? "API key valid" : "API key invalid", valid, true);
}

Json auth_mode(const RouterContext& state) {
    return Json{{"message", "Access mode retrieved successfully"}, {"token_required", state.bearer_token.has_value()}};
}

}  // namespace

http::RouteGroup auth_routes(RouterContext& state) {
    return {"auth", "/api/auth", "auth",
            {
                {.method = "POST",
                 .path = "",
                 .operation = "validate_auth",
                 .summary = "Validate Auth",
                 .request = &schemas::AuthRequest(),
                 .response = &schemas::AuthResponse(),
                 .errors = {401},
                 .handler = [&state](http::Request& request) { return validate_auth(state, request); },
                 // A snapshot read and a comparison: nothing that blocks.
                 .execution = http::Execution::event_loop},
                {.method = "GET",
                 .path = "/mode",
                 .operation = "get_auth_mode",
                 .summary = "Get Auth Mode",
                 .response = &schemas::AuthModeResponse(),
                 .handler = [&state](http::Request&) -> http::HandlerResult { return auth_mode(state); },
                 .execution = http::Execution::event_loop,
                 // Asked before there is a token: it tells only what a refusal would tell.
                 .guarded = false},
            }};
}

}  // namespace tc::routers
