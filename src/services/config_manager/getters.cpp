// Reads of the in-memory copies. None of them reloads a file.
#include <initializer_list>
#include <string_view>

#include "services/config_manager/config_manager.hpp"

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

std::optional<std::string> ConfigManager::get_api_key_unlocked() const {
    if (non_empty(server_config_.api_key)) return server_config_.api_key;
    return text_at(tarnwick_config_, {"models", "providers", PROVIDER_ID, "apiKey"});
}

std::optional<std::string> ConfigManager::get_default_model_unlocked() const {
    if (non_empty(server_config_.default_model)) return server_config_.default_model;
    return text_at(tarnwick_config_, {"agents", "defaults", "model", "primary"});
}

std::vector<std::string> ConfigManager::get_fallback_models_unlocked() const {
    // Only the server settings: the gateway's own fallbacks list is written, never read back.
    return server_config_.fallback_models;
}

std::optional<std::string> ConfigManager::get_memory_search_model_unlocked() const {
    return text_at(tarnwick_config_, {"agents", "defaults", "memorySearch", "model"});
}

Json ConfigManager::get_tarnwick_config() const {
    std::lock_guard lock(mutex_);
    return tarnwick_config_;
}

ServerConfig ConfigManager::get_server_config() const {
    std::lock_guard lock(mutex_);
    return server_config_;
}

std::optional<std::string> ConfigManager::get_api_key() const {
    std::lock_guard lock(mutex_);
    return get_api_key_unlocked();
}

std::optional<std::string> ConfigManager::get_default_model() const {
    std::lock_guard lock(mutex_);
    return get_default_model_unlocked();
}

std::vector<std::string> ConfigManager::get_fallback_models() const {
    std::lock_guard lock(mutex_);
    return get_fallback_models_unlocked();
}

std::optional<std::string> ConfigManager::get_memory_search_model() const {
    std::lock_guard lock(mutex_);
    return get_memory_search_model_unlocked();
}

std::optional<std::string> ConfigManager::get_bearer_token() const { return bearer_token_; }

bool ConfigManager::is_auth_enabled() const { return bearer_token_.has_value(); }

ConfigStatus ConfigManager::get_status() const {
    std::lock_guard lock(mutex_);
    ConfigStatus status;
    status.config_path = tarnwick_config_path_;
    status.server_config_path = server_config_path_;
    status.default_model = get_default_model_unlocked();
    status.fallback_models = get_fallback_models_unlocked();
    status.memory_search_model = get_memory_search_model_unlocked();
    if (const Json* models = find_member_path(tarnwick_config_, {"models", "providers", PROVIDER_ID, "models"});
        models != nullptr && (models->is_array() || models->is_object())) {
        status.total_models = static_cast<std::int64_t>(models->size());
    }
    status.api_key_configured = get_api_key_unlocked().has_value();
    status.auth_enabled = is_auth_enabled();
    status.last_backup = server_config_.last_backup_path;
    return status;
}

}  // namespace tc
