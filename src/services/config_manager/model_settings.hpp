#pragma once
// Pieces of the gateway configuration that several model operations write alike.
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc::model_settings {

// agents.defaults.memorySearch: {enabled, provider, model, remote: {baseUrl, apiKey, batch}}.
Json memory_search(const std::string& model, const std::string& embedding_base_url, const std::string& api_key);

// The ids of the provider's model entries (models.providers.vorqa.models), in order; entries
// without a text id are passed over.
std::vector<std::string> provider_model_ids(const Json& gateway);

}  // namespace tc::model_settings
