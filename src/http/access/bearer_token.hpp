#pragma once
// The bearer-token check shared by every guarded endpoint.
#include <optional>
#include <string>

#include "http/message.hpp"
#include "http/route_table.hpp"

namespace tc::http {

// The token of an "Authorization: Bearer <token>" header. The value is split at its
// first blank; the scheme compares without regard to case and the token must not be
// empty. Any other form counts as no credential.
std::optional<std::string> bearer_credential(const Request& request);

// Refuses with 401 (and `WWW-Authenticate: Bearer`) a request without the token. The
// token is read at each request: the start-up hook fills it in after assembly, before
// the first request. Null turns the check off; an empty token still turns it on.
Guard bearer_token_guard(const std::optional<std::string>& token);

}  // namespace tc::http
