/*
 * Builds the IP allow-list layer. setup_ip_whitelist decides whether the layer exists, prepare
 * splits the value into a set of exact address strings, and check classifies a request's peer
 * address. ip_whitelist_gate ties these together into a Gate. The Gate returns nothing to let a
 * request pass, or a 403 JSON response naming the cause, and logs refusals through per-cause
 * throttles held in a shared Layer.
 */
#include "http/access/ip_whitelist.hpp"

#include <memory>

#include "utils/log_throttle.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc::http {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("ip_whitelist");
    return instance;
}

}  // namespace

bool IpWhitelist::setup_ip_whitelist(const std::optional<std::string>& value) {
    if (!value || trim_whitespace_view(*value).empty()) {
        logger()->info("IP whitelist not configured, skipping middleware");
        return false;
    }
    logger()->info("IP whitelist middleware added to app");
    return true;
}

IpWhitelist IpWhitelist::prepare(std::string_view value) {
    IpWhitelist list;
    std::size_t start = 0;
    // The loop also looks at the piece after the last comma. For example, "a,,b, " yields {a, b}:
    // blank pieces are dropped, and the set removes duplicates.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view entry = trim_whitespace_view(
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!entry.empty()) list.entries_.emplace(entry);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // This branch is reached when the value is non-blank but holds only commas and blanks, such as
    // " , ". check then admits every client.
    if (list.entries_.empty()) {
        logger()->warn("IP_WHITELIST set but empty, allowing all IPs");
    } else {
        std::string joined;
        for (const auto& e : list.entries_) joined += (joined.empty() ? "" : ", ") + e;
        logger()->info("IP whitelist enabled: {}", joined);
    }
    return list;
}

IpWhitelist::Verdict IpWhitelist::check(const std::optional<std::string>& client_address) const {
    if (entries_.empty()) return Verdict::admitted;
    // A configured list cannot judge a request without a peer address, so such a request is
    // refused separately from an unlisted one.
    if (!client_address) return Verdict::unknown_ip;
    return entries_.contains(*client_address) ? Verdict::admitted : Verdict::not_listed;
}

std::optional<Gate> ip_whitelist_gate(const std::optional<std::string>& ip_whitelist) {
    if (!IpWhitelist::setup_ip_whitelist(ip_whitelist)) return std::nullopt;
    // The Layer is shared by every copy of the returned lambda, so throttle state lasts across
    // requests and across copies of the gate.
    struct Layer {
        explicit Layer(IpWhitelist prepared) : list(std::move(prepared)) {}
        IpWhitelist list;
        LogThrottle unknown_ip_log;
        LogThrottle not_listed_log;
    };
    auto layer = std::make_shared<Layer>(IpWhitelist::prepare(*ip_whitelist));
    return [layer](const Request& request) -> std::optional<Response> {
        switch (layer->list.check(request.peer_address)) {
            case IpWhitelist::Verdict::admitted:
                return std::nullopt;
            case IpWhitelist::Verdict::unknown_ip:
                // Both warnings are written under a single throttle admission, and the first
                // reports how many refusals went unlogged.
                if (auto omitted = layer->unknown_ip_log.admit()) {
                    logger()->warn("Request has no client information{}", LogThrottle::omitted_note(*omitted));
                    logger()->warn("Access denied: unable to determine client IP");
                }
                return Response::json(
                    Json{{"detail", "Access denied: unable to determine client IP"}, {"error", "unknown_ip"}}, 403);
            case IpWhitelist::Verdict::not_listed:
                warn_throttled(*logger(), layer->not_listed_log, "Access denied for IP: {} (not in whitelist)",
                               clip_for_log(*request.peer_address));
                return Response::json(
                    Json{{"detail", "Access denied: IP address not allowed"}, {"error", "ip_not_whitelisted"}}, 403);
        }
        // No enumerator reaches this line; it only gives the lambda a return on every path.
        return std::nullopt;
    };
}

}  // namespace tc::http
