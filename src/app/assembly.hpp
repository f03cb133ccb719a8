#pragma once
// Builds the application: layers, then routes in their fixed order.
#include <cstddef>
#include <optional>
#include <string>

#include "routers/context.hpp"
#include "async/event_loop.hpp"
#include "http/application.hpp"
#include "http/server.hpp"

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

// A token short enough to guess starts the server with a warning (the token itself is
// never printed).
inline constexpr std::size_t MIN_TOKEN_LENGTH = 16;
void warn_if_weak_token(const std::optional<std::string>& token);

// Hands heap memory freed after large requests back to the system: every few seconds the
// loop looks at the allocator's figures and, past a threshold, trims on the pool.
void return_freed_memory_periodically(http::Server& server, async::EventLoop& loop);

}  // namespace tc
