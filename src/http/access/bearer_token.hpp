#pragma once
// The bearer-token check shared by every guarded endpoint.
#include <optional>
#include <string>

#include "http/access/failure_limit.hpp"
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
// With `failures`, a wrong token counts against its peer, and past the peer's allowance
// every credential from it gets 429 with Retry-After, the right one too, until the wait is
// over: otherwise guessing would go on at full speed behind the 429s. A missing credential
// guesses nothing and is not counted.
Guard bearer_token_guard(const std::optional<std::string>& token, FailureLimit* failures = nullptr);

// Whether the guard above would let the request's header through; counts nothing.
bool bearer_token_accepted(const std::optional<std::string>& token, const Request& request);

}  // namespace tc::http
