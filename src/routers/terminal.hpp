#pragma once
// The terminal group: the WebSocket /api/terminal/ws, through which a browser drives a shell
// of its own (a terminal session per connection).
#include <optional>
#include <string>

#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers {

http::RouteGroup terminal_routes(RouterContext& state);

// The start-up hook hands over the bearer token (none: authentication off). The endpoint
// checks it itself, since a browser cannot put a header on a WebSocket handshake.
void set_bearer_token(const std::optional<std::string>& token);

// Whether a presented token admits a connection: always without a configured token;
// otherwise only a non-empty token equal to it (compared in constant time). A token
// configured as the empty text therefore admits nobody. Logs nothing of either value.
bool verify_ws_token(const std::optional<std::string>& token);

}  // namespace tc::routers
