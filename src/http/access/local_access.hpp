#pragma once
// The policy of a server that hands out a shell without any token: only pages of its own
// origin may call it, and only under host names it knows (see host_rules.hpp).
#include <optional>
#include <string>

#include "http/access/host_rules.hpp"
#include "http/application.hpp"

namespace tc::http {

// The rules for this machine: its own names, and the names listed in
// TARNWICK_CONSOLE_ALLOWED_HOSTS (`allowed_hosts`, comma-separated).
HostRules local_host_rules(const std::optional<std::string>& allowed_hosts);

// Refuses (403) a request whose Host is not allowed by `rules`, and a request whose
// Origin header is present and is not the server's own origin. Refusals are logged at
// most once a second per cause, with the header value cut to 200 characters.
Gate local_access_gate(HostRules rules);

}  // namespace tc::http
