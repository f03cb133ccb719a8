/*
 * Keeps a token bucket per peer key. Each failure first refills the bucket by elapsed seconds
 * times per_second, capped at burst, and then spends one unit. A map holds the buckets, and a list
 * ordered by most recent failure lets a full table evict the key that failed longest ago. Each
 * Peer keeps its own list iterator, so a repeat failure moves it to the front in constant time.
 * blocked() computes the same refill without storing it. One mutex guards both containers.
 */
#include "http/access/failure_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

namespace tc::http {

FailureLimit::FailureLimit() : FailureLimit(Settings{}) {}

FailureLimit::FailureLimit(Settings settings, Clock clock) : settings_(settings), clock_(std::move(clock)) {}

std::optional<std::chrono::seconds> FailureLimit::fail(const std::optional<std::string>& peer) {
    const std::string key = failure_key(peer);
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = peers_.find(key);
    if (found == peers_.end()) {
        // A new key first evicts the back of by_age_, the key whose last failure is oldest, once
        // max_peers keys are held.
        if (peers_.size() >= settings_.max_peers) {
            peers_.erase(by_age_.back());
            by_age_.pop_back();
        }
        by_age_.push_front(key);
        // A new peer starts with a full burst, so its first failure leaves burst - 1.
        found = peers_.emplace(key, Peer{settings_.burst, now, by_age_.begin()}).first;
    } else {
        by_age_.splice(by_age_.begin(), by_age_, found->second.age);
    }
    Peer& entry = found->second;
    // A clock that reads earlier than the last update refills nothing, rather than draining the
    // allowance.
    const double elapsed = std::chrono::duration<double>(now - entry.updated).count();
    entry.allowance = std::min(settings_.burst, entry.allowance + std::max(0.0, elapsed) * settings_.per_second);
    entry.updated = now;
    if (entry.allowance >= 1) {
        entry.allowance -= 1;
        return std::nullopt;
    }
    // A refused failure leaves the allowance as refilled, without spending. For example, with
    // per_second 0.5 and allowance 0.2, the wait is 0.8 / 0.5 = 1.6 s, rounded up to 2. Any
    // positive wait under a second becomes 1.
    const double wait = (1 - entry.allowance) / settings_.per_second;
    return std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(wait))));
}

std::optional<std::chrono::seconds> FailureLimit::blocked(const std::optional<std::string>& peer) const {
    const std::string key = failure_key(peer);
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto found = peers_.find(key);
    if (found == peers_.end()) return std::nullopt;
    const Peer& entry = found->second;
    const double elapsed = std::chrono::duration<double>(now - entry.updated).count();
    const double allowance = std::min(settings_.burst, entry.allowance + std::max(0.0, elapsed) * settings_.per_second);
    if (allowance >= 1) return std::nullopt;
    const double wait = (1 - allowance) / settings_.per_second;
    return std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(wait))));
}

std::size_t FailureLimit::peers() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

std::string failure_key(const std::optional<std::string>& peer) {
    if (!peer) return "";
    unsigned char bytes[16];
    // Text without a colon, or text that does not parse as IPv6, is used as its own key unchanged.
    if (peer->find(':') == std::string::npos || ::inet_pton(AF_INET6, peer->c_str(), bytes) != 1) return *peer;
    // An IPv4 address written as IPv6 stays a host of its own.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, bytes)) return *peer;
    // Zeroing the last 8 bytes keeps the /64 prefix, so 2001:db8::1 and 2001:db8::2 both count
    // under "2001:db8::/64".
    std::fill(bytes + 8, bytes + 16, 0);
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) return *peer;
    return std::string(text) + "/64";
}

FailureLimit& token_failures() {
    static FailureLimit limit;
    return limit;
}

HttpError too_many_failures(std::chrono::seconds retry_after) {
    Headers headers;
    headers.set("Retry-After", std::to_string(retry_after.count()));
    return HttpError(429, "Too many failed authentication attempts: try again later", std::move(headers));
}

}  // namespace tc::http
