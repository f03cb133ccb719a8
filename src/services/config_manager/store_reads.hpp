#pragma once
// Where each model choice and the provider key are read from, the same for the published
// state (the getters) and for a writing frame's own working copies (WriteScope).
#include <optional>
#include <string>

#include "services/config_manager/server_config.hpp"
#include "utils/json_io.hpp"

namespace tc::store_reads {

// The server settings' key, else the provider entry's.
std::optional<std::string> api_key(const ServerConfig& settings, const Json& gateway);
// The server settings' default, else the gateway's primary model.
std::optional<std::string> default_model(const ServerConfig& settings, const Json& gateway);
std::optional<std::string> memory_search_model(const Json& gateway);

}  // namespace tc::store_reads
