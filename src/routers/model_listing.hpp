#pragma once
// The pure rules behind the model provider endpoints' answers: the key preview and the model
// list built from the gateway configuration.
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_io.hpp"

namespace tc::routers {

// The first 8 characters, "..." and the last 4 for a key of 20 characters or more, else "***"
// (a shorter key would be shown almost whole).
std::string api_key_preview(std::string_view api_key);

// The memory-search model's id: the name itself, or for "a/b/c" the part after the first "/" up
// to the next one ("b").
std::string memory_search_model_id(std::string_view name);

// The ModelListResponse for the provider's model entries (models.providers.vorqa.models) and the
// memory-search model. Throws std::invalid_argument for a stored entry that cannot be listed
// (no text id, a member of another type, an input kind other than "text" or "image").
Json list_configured_models(const Json& gateway_config, const std::optional<std::string>& memory_search_model);

}  // namespace tc::routers
