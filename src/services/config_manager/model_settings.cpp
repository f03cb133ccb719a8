/*
 * Builds the memory-search object and reads the provider's model ids out of a gateway
 * configuration tree, for the operations that change model choices.
 */
#include "services/config_manager/model_settings.hpp"

#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/constants.hpp"

namespace tc::model_settings {

Json memory_search(const std::string& model, const std::string& embedding_base_url, const std::string& api_key) {
    // batch.enabled is always written as false, and provider is the fixed text "openai".
    return Json{{"enabled", true},
                {"provider", "openai"},
                {"model", model},
                {"remote", Json{{"baseUrl", embedding_base_url},
                                {"apiKey", api_key},
                                {"batch", Json{{"enabled", false}}}}}};
}

std::vector<std::string> provider_model_ids(const Json& gateway) {
    std::vector<std::string> ids;
    const Json* entries = config_tree::find_path(gateway, {"models", "providers", PROVIDER_ID, "models"});
    // A missing path or a value that is not an array yields an empty list, for instance in a
    // gateway file without models.providers.
    if (entries == nullptr || !entries->is_array()) return ids;
    for (const Json& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

}  // namespace tc::model_settings
