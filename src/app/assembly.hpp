#pragma once
// Builds the application: layers, then routes in their fixed order.
#include <optional>
#include <string>

#include "routers/context.hpp"
#include "http/application.hpp"

namespace tc {

inline constexpr const char* API_TITLE = "Tarnwick Configuration API";
inline constexpr const char* API_DESCRIPTION = "API for managing Tarnwick configuration";
inline constexpr const char* API_VERSION = "1.0.0";

struct AssemblySettings {
    std::optional<std::string> ip_whitelist;  // IP_WHITELIST
    // Without a token the server only answers pages of its own origin (and, on a
    // loopback listener, loopback host names).
    bool token_configured = false;
};

void assemble_application(http::Application& app, RouterContext& state, const AssemblySettings& settings);

}  // namespace tc
