/*
 * Builds and recognises the gateway's provider-prefixed model keys from the provider's model ids.
 */
#include "services/config_manager/model_names.hpp"

#include "services/config_manager/constants.hpp"

namespace tc {

std::string provider_model_key(std::string_view model_id) {
    std::string key(PROVIDER_ID);
    key += '/';
    key += model_id;
    return key;
}

std::string normalize_model_name(std::string_view name) {
    // Any slash means already qualified: "other/m" stays as it is, "m" becomes "vorqa/m".
    if (name.find('/') != std::string_view::npos) return std::string(name);
    return provider_model_key(name);
}

bool is_provider_model_key(std::string_view key) {
    // The size test comes first, so the index of the '/' stays within the key.
    return key.size() >= PROVIDER_ID.size() + 1 && key.substr(0, PROVIDER_ID.size()) == PROVIDER_ID &&
           key[PROVIDER_ID.size()] == '/';
}

}  // namespace tc
