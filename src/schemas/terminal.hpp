#pragma once
#include "http/records.hpp"

namespace tc::schemas {

// The query parameters of the terminal WebSocket, checked at the handshake.
const http::Record& TerminalWebSocketQuery();

}  // namespace tc::schemas
