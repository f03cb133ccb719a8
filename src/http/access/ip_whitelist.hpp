#pragma once
// The IP allow-list: IP_WHITELIST holds client addresses separated by commas; a client
// is admitted when its address text equals an entry exactly (no ranges, no names).
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/application.hpp"

namespace tc::http {

class IpWhitelist {
public:
    enum class Verdict { admitted, unknown_ip, not_listed };

    // Whether the layer is installed at all: IP_WHITELIST set to something non-blank.
    // Logs the decision ("IP whitelist not configured, skipping middleware" or
    // "IP whitelist middleware added to app").
    static bool setup_ip_whitelist(const std::optional<std::string>& value);

    // Prepares the layer from the variable's value; logs the admitted entries, or a
    // warning when none is left (then every client is admitted).
    static IpWhitelist prepare(std::string_view value);

    Verdict check(const std::optional<std::string>& client_address) const;

    bool admits_everyone() const { return entries_.empty(); }
    const std::set<std::string>& entries() const { return entries_; }

private:
    std::set<std::string> entries_;
};

// The allow-list layer, or nothing when IP_WHITELIST is not configured. Refusals are
// logged at most once a second per cause.
std::optional<Gate> ip_whitelist_gate(const std::optional<std::string>& ip_whitelist);

}  // namespace tc::http
