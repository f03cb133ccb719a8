#pragma once
#include <optional>
#include <string>

#include "routers/context.hpp"
#include "http/application.hpp"

namespace tc {

// The bearer-token check shared by every guarded endpoint (`verify_bearer_token`).
http::Guard bearer_token_guard(const RouterContext& state);

// The IP allow-list layer, or nothing when IP_WHITELIST is not configured.
std::optional<http::Gate> ip_whitelist_gate(const std::optional<std::string>& ip_whitelist);

}  // namespace tc
