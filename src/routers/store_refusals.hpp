#pragma once
// How the console answers the store's refusals (StoreRefusal): one status per kind.
#include <exception>
#include <optional>

#include "http/message.hpp"

namespace tc::routers {

// The HTTP error for a StoreRefusal; nothing for any other failure.
std::optional<http::HttpError> store_refusal_error(const std::exception& failure);

}  // namespace tc::routers
