// Reads of the published in-memory state. None of them reloads a file or takes the store lock.
// The rules of where a choice is read from (store_reads) serve the writing frames' copies too.
#include <initializer_list>
#include <string_view>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/store_reads.hpp"

namespace tc {

namespace {

// The value at a chain of object members, or null when a member is missing or a step is not an object.
const Json* find_member_path(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* current = &root;
    for (std::string_view key : keys) {
        if (!current->is_object()) return nullptr;
        const auto it = current->find(key);
        if (it == current->end()) return nullptr;
        current = &*it;
    }
    return current;
}

std::optional<std::string> text_at(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* value = find_member_path(root, keys);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

namespace store_reads {

std::optional<std::string> api_key(const ServerConfig& settings, const Json& gateway) {
    if (non_empty(settings.api_key)) return settings.api_key;
    return text_at(gateway, {"models", "providers", PROVIDER_ID, "apiKey"});
}

std::optional<std::string> default_model(const ServerConfig& settings, const Json& gateway) {
    if (non_empty(settings.default_model)) return settings.default_model;
    return text_at(gateway, {"agents", "defaults", "model", "primary"});
}

std::optional<std::string> memory_search_model(const Json& gateway) {
    return text_at(gateway, {"agents", "defaults", "memorySearch", "model"});
}

}  // namespace store_reads

namespace {

std::optional<std::string> api_key_of(const StoreState& state) {
    return store_reads::api_key(state.server_config, *state.tarnwick_config);
}

std::optional<std::string> default_model_of(const StoreState& state) {
    return store_reads::default_model(state.server_config, *state.tarnwick_config);
}

std::optional<std::string> memory_search_model_of(const StoreState& state) {
    return store_reads::memory_search_model(*state.tarnwick_config);
}

}  // namespace

Json ConfigManager::get_tarnwick_config() const { return *snapshot()->tarnwick_config; }

ServerConfig ConfigManager::get_server_config() const { return snapshot()->server_config; }

std::optional<std::string> ConfigManager::get_api_key() const { return api_key_of(*snapshot()); }

std::optional<std::string> ConfigManager::get_default_model() const { return default_model_of(*snapshot()); }

std::vector<std::string> ConfigManager::get_fallback_models() const {
    // Only the server settings: the gateway's own fallbacks list is written, never read back.
    return snapshot()->server_config.fallback_models;
}

std::optional<std::string> ConfigManager::get_memory_search_model() const {
    return memory_search_model_of(*snapshot());
}

std::optional<std::string> ConfigManager::get_bearer_token() const { return bearer_token_; }

bool ConfigManager::is_auth_enabled() const { return bearer_token_.has_value(); }

ConfigStatus ConfigManager::get_status() const {
    const std::shared_ptr<const StoreState> state = snapshot();
    ConfigStatus status;
    status.config_path = tarnwick_config_path_;
    status.server_config_path = server_config_path_;
    status.default_model = default_model_of(*state);
    status.fallback_models = state->server_config.fallback_models;
    status.memory_search_model = memory_search_model_of(*state);
    if (const Json* models =
            find_member_path(*state->tarnwick_config, {"models", "providers", PROVIDER_ID, "models"});
        models != nullptr && (models->is_array() || models->is_object())) {
        status.total_models = static_cast<std::int64_t>(models->size());
    }
    status.api_key_configured = api_key_of(*state).has_value();
    status.auth_enabled = is_auth_enabled();
    status.last_backup = state->server_config.last_backup_path;
    return status;
}

}  // namespace tc
