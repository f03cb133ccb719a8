// Store operation of the catalogue refresh: the provider's chat models written as the
// provider entry, with its auth profile, and the agents' model map rebuilt to list them.
#include <spdlog/spdlog.h>

#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/store_frame.hpp"
#include "utils/vorqa_models.hpp"

namespace tc {

ProviderModelsUpdate ConfigManager::update_provider_models(const std::vector<ModelDetail>& models,
                                                           const std::string& api_key) {
    StoreFrame frame(*this);
    WriteOptions options;
    // The refresh made the pre-update backup before it asked the provider.
    options.pre_update_backup = false;
    auto edit = [&](WriteScope& scope) {
        Json& providers = config_tree::ensure_objects(scope.gateway, {"models", "providers"});
        Json entries = Json::array();
        std::vector<std::string> ids;
        ids.reserve(models.size());
        for (const ModelDetail& model : models) {
            ids.push_back(model.id);
            // Embedding models serve memory search only; the gateway's chat list leaves them out.
            if (!is_embedding_model(model.id)) entries.push_back(build_model_config(model, DEFAULT_MAX_TOKENS));
        }
        const auto written = static_cast<std::int64_t>(entries.size());
        // Replaced whole: members added by hand and models the provider dropped are gone.
        providers[std::string(PROVIDER_ID)] = Json{{"baseUrl", constants_.openai_llm_base_url()},
                                                   {"apiKey", api_key},
                                                   {"api", "openai-completions"},
                                                   {"models", std::move(entries)}};
        config_tree::ensure_objects(scope.gateway, {"auth", "profiles"})[std::string(PROVIDER_ID) + ":default"] =
            Json{{"provider", std::string(PROVIDER_ID)}, {"mode", "api_key"}};
        if (const auto primary = scope.default_model(); primary && !primary->empty()) {
            update_agents_models(scope.gateway, ids, *primary);
        }
        return written;
    };
    auto result = frame.write(options, edit);
    if (result.error) log_->error("Provider models not written: {}", *result.error);
    return {result.success, result.value.value_or(0)};
}

}  // namespace tc
