#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& AuthRequest();
const http::Record& AuthResponse();

}  // namespace tc::schemas
