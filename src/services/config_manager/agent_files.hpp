#pragma once
// The gateway agent's two files that carry the provider key: auth-profiles.json and
// models.json. Each is read whole, changed in the members named below and written back
// whole: atomically, mode 0600 from its creation on, two-space indentation, non-ASCII as
// \u escapes, no trailing newline. Every other member stays as it was.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/json_io.hpp"

namespace spdlog {
class logger;
}

namespace tc::agent_files {

// auth-profiles.json with the profile "vorqa:default" set to {type, provider, key, createdAt}
// (created_at_ms: milliseconds since the epoch). `version` is written only into a new file.
// Throws on a document it cannot take (not an object, `profiles` not an object).
Json with_auth_profile(std::optional<Json> existing, const std::string& api_key, std::int64_t created_at_ms);

// models.json with the key in providers.vorqa.apiKey; a missing provider is created with
// {baseUrl, apiKey, api, models}. Throws on a document it cannot take.
Json with_provider_key(std::optional<Json> existing, const std::string& api_key, const std::string& base_url);

// Read, change and write one file; false (logged, file unchanged) when it could not be done.
bool update_auth_profiles_file(const std::string& path, const std::string& api_key, spdlog::logger& log);
bool update_agent_models_file(const std::string& path, const std::string& api_key, const std::string& base_url,
                              spdlog::logger& log);

}  // namespace tc::agent_files
