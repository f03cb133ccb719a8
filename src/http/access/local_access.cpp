/*
 * Guards a server that has no API token. local_host_rules collects this machine's names and the
 * operator's allowed hosts. local_access_gate returns a Gate that refuses, with a 403 JSON detail,
 * a request whose Host is not allowed or whose Origin is not the server's own. Host is checked
 * before Origin, and each cause logs through its own throttle in a shared Layer.
 */
#include "http/access/local_access.hpp"

#include <memory>

#include "utils/log_throttle.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc::http {

namespace {

Response refusal(const std::string& detail) { return Response::json(Json{{"detail", detail}}, 403); }

}  // namespace

HostRules local_host_rules(const std::optional<std::string>& allowed_hosts) {
    // An unset setting parses as an empty list, leaving only this machine's names.
    HostRules rules{own_host_names(), parse_host_list(allowed_hosts.value_or(""))};
    auto logger = log::get("access");
    if (!rules.allowed_names.empty()) {
        std::string joined;
        for (const auto& name : rules.allowed_names) joined += (joined.empty() ? "" : ", ") + name;
        logger->info("Host names allowed besides this machine's own: {}", joined);
    }
    return rules;
}

Gate local_access_gate(HostRules rules) {
    struct Layer {
        explicit Layer(HostRules host_rules) : rules(std::move(host_rules)) {}
        HostRules rules;
        LogThrottle host_log;
        LogThrottle origin_log;
    };
    auto layer = std::make_shared<Layer>(std::move(rules));
    return [layer](const Request& request) -> std::optional<Response> {
        // The logger is looked up once, on the first request any gate handles, and then reused.
        static const auto logger = log::get("access");
        const std::string* host = request.headers.find("Host");
        // A request without a Host header is not refused here.
        if (host != nullptr && !is_host_allowed(*host, request.listening_on_loopback, layer->rules)) {
            if (request.listening_on_loopback) {
                warn_throttled(*logger, layer->host_log,
                               "Refused request for host {}: only loopback names are served without an API token",
                               clip_for_log(*host));
            } else {
                warn_throttled(*logger, layer->host_log,
                               "Refused request for host {}: not an address or name of this machine; without an API "
                               "token other names must be listed in TARNWICK_CONSOLE_ALLOWED_HOSTS",
                               clip_for_log(*host));
            }
            return refusal("Host not allowed");
        }
        // A TLS listener's pages are https; a plain one may sit behind a proxy that speaks TLS.
        const std::string* origin = request.headers.find("Origin");
        // Without a Host header, an empty host is passed, which is_same_origin never matches, so
        // any Origin is then refused.
        if (origin != nullptr &&
            !is_same_origin(*origin, host != nullptr ? *host : std::string(), request.over_tls ? "https" : "")) {
            warn_throttled(*logger, layer->origin_log,
                           "Refused cross-origin request from {}: no API token is configured", clip_for_log(*origin));
            return refusal("Cross-origin requests are refused while no API token is configured");
        }
        return std::nullopt;
    };
}

}  // namespace tc::http
