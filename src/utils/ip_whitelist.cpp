/*
 * Parses a comma-separated list of client addresses and decides whether a request's address may
 * pass. setup_ip_whitelist only decides from the raw setting whether the check is wanted and logs
 * that choice. prepare builds the set of trimmed entries, and check compares an address with it as
 * text, letting everything through when the set is empty. All decisions are logged through one
 * logger fetched on first use.
 */
#include "utils/ip_whitelist.hpp"

#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    // Looked up once and cached in a function-local static.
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
    // The <= lets a trailing comma yield a last empty piece, which is skipped: "a, ,b," yields
    // entries a and b.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view entry =
            trim_whitespace_view(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!entry.empty()) list.entries_.emplace(entry);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // A value of only commas and blanks leaves the set empty, and check then admits every address.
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
    // With a non-empty list, a request with no address is refused, not admitted.
    if (!client_address) {
        logger()->warn("Request has no client information");
        logger()->warn("Access denied: unable to determine client IP");
        return Verdict::unknown_ip;
    }
    // Exact text match: an address carrying a port or written in another notation counts as not
    // listed.
    if (!entries_.contains(*client_address)) {
        logger()->warn("Access denied for IP: {} (not in whitelist)", *client_address);
        return Verdict::not_listed;
    }
    return Verdict::admitted;
}

}  // namespace tc
