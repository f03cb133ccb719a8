#pragma once
// How the store names the provider's models: the model id as the provider knows it
// ("Kimi-K2.5") and the model key the gateway uses ("vorqa/Kimi-K2.5").
#include <string>
#include <string_view>

namespace tc {

// A name without "/" gets the provider's prefix; a name with a "/" anywhere is kept as it is.
std::string normalize_model_name(std::string_view name);

// "vorqa/" followed by the id.
std::string provider_model_key(std::string_view model_id);

// Whether a key of the agents' model map belongs to the provider ("vorqa/...").
bool is_provider_model_key(std::string_view key);

}  // namespace tc
