// Store operation of the provider API key: one new key written into the six places the
// console, the gateway and its agent read it from. The key is never logged.
#include <spdlog/spdlog.h>

#include "services/config_manager/agent_files.hpp"
#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/store_frame.hpp"
#include "utils/logging.hpp"

namespace tc {

namespace {

// Places 2 to 4: the provider entry (only when it exists), the memory-search remote (only
// when there is one) and env.vars (always).
void put_key_into_gateway(Json& gateway, const std::string& api_key) {
    Json& providers = config_tree::ensure_objects(gateway, {"models", "providers"});
    const auto provider = providers.find(PROVIDER_ID);
    // The provider entry is the catalogue refresh's to create.
    if (provider != providers.end() && provider->is_object()) (*provider)["apiKey"] = api_key;

    if (Json* memory_search = config_tree::find_path(gateway, {"agents", "defaults", "memorySearch"});
        memory_search != nullptr && memory_search->is_object() && !memory_search->empty()) {
        const auto remote = memory_search->find("remote");
        if (remote != memory_search->end() && remote->is_object()) (*remote)["apiKey"] = api_key;
    }

    config_tree::ensure_objects(gateway, {"env", "vars"})["VORQA_API_KEY"] = api_key;
}

}  // namespace

ApiKeyUpdate ConfigManager::update_api_key(const std::string& api_key) {
    // Masked before anything below can log a line.
    log::register_secret(api_key);
    StoreFrame frame(*this);
    return frame.locked([&](StoreFrame& f) -> ApiKeyUpdate {
        WriteOptions options;
        options.save_settings = true;
        options.capture_errors = true;
        auto edit = [&](WriteScope& scope) {
            scope.settings.api_key = api_key;
            put_key_into_gateway(scope.gateway, api_key);
        };
        // Places 1 to 4: server-config.json, then the gateway file with its post-write backup.
        const auto written = f.write_unlocked(options, edit);
        if (written.error) log_->error("API key not written to the configuration files: {}", *written.error);
        // Places 5 and 6 are attempted whatever happened before; nothing written is undone.
        const bool profiles_written = agent_files::update_auth_profiles_file(constants_.auth_profiles_path, api_key, *log_);
        const bool models_written = agent_files::update_agent_models_file(constants_.agent_models_path, api_key,
                                                                          constants_.openai_llm_base_url(), *log_);
        ApiKeyUpdate update;
        update.success = written.success && profiles_written && models_written;
        update.backup_reference = written.backup_reference;
        return update;
    });
}

}  // namespace tc
