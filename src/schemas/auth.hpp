#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& AuthRequest();
const http::Record& AuthResponse();
// What the web interface asks before it has a token, so that its first request is never refused.
const http::Record& AuthModeResponse();

}  // namespace tc::schemas
