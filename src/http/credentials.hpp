#pragma once
#include <optional>
#include <string>

#include "http/message.hpp"

namespace tc::http {

// The token of an "Authorization: Bearer <token>" header. The value is split at its
// first blank; the scheme compares without regard to case and the token must not be
// empty. Any other form counts as no credential.
std::optional<std::string> bearer_credential(const Request& request);

}  // namespace tc::http
