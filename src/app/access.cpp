/*
 * Builds two request filters. The guard throws 401 with a Bearer challenge when a token is
 * configured and the request's credential is missing or does not match. The gate answers 403 JSON
 * for peers the prepared allow-list does not admit, and returns nothing to let a request through.
 */
#include "app/access.hpp"

#include <memory>

#include "http/credentials.hpp"
#include "utils/hashing.hpp"
#include "utils/ip_whitelist.hpp"

namespace tc {

http::Guard bearer_token_guard(const RouterContext& state) {
    // The token is read from `state` on every request, so a token set after the guard is built
    // still applies; the context must outlive the guard.
    return [&state](const http::Request& request) {
        const auto& token = state.bearer_token;
        if (!token) return;
        http::Headers challenge;
        challenge.set("WWW-Authenticate", "Bearer");
        auto credential = http::bearer_credential(request);
        if (!credential) throw http::HttpError(401, "Bearer token required", challenge);
        if (!constant_time_equals(*credential, *token)) throw http::HttpError(401, "Invalid bearer token", challenge);
    };
}

std::optional<http::Gate> ip_whitelist_gate(const std::optional<std::string>& ip_whitelist) {
    if (!IpWhitelist::setup_ip_whitelist(ip_whitelist)) return std::nullopt;
    // Shared so every copy of the gate uses one prepared list.
    auto list = std::make_shared<const IpWhitelist>(IpWhitelist::prepare(*ip_whitelist));
    return [list](const http::Request& request) -> std::optional<http::Response> {
        switch (list->check(request.peer_address)) {
            case IpWhitelist::Verdict::admitted:
                return std::nullopt;
            case IpWhitelist::Verdict::unknown_ip:
                return http::Response::json(
                    Json{{"detail", "Access denied: unable to determine client IP"}, {"error", "unknown_ip"}}, 403);
            case IpWhitelist::Verdict::not_listed:
                return http::Response::json(
                    Json{{"detail", "Access denied: IP address not allowed"}, {"error", "ip_not_whitelisted"}}, 403);
        }
        // Reached only for a verdict none of the cases name; the request then passes.
        return std::nullopt;
    };
}

}  // namespace tc
