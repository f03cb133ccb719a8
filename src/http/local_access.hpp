#pragma once
// The policy for a server that hands out a shell without any token: only pages of its
// own origin may call it, and on a loopback listener only loopback host names are
// accepted (so a web page cannot reach it through DNS rebinding).
#include "http/application.hpp"

namespace tc::http {

// Refuses (403) a request whose Origin header is present and is not the server's own
// origin (scheme://Host of the request), and, when the server listens on a loopback
// address, a request whose Host is not localhost, 127.x.x.x or [::1] (any port).
Gate local_access_gate();

// Exposed for tests.
bool is_loopback_host(std::string_view host_header);
bool is_same_origin(std::string_view origin, std::string_view host_header);

}  // namespace tc::http
