// Store operations of the model choices: the default (primary) model, the fallback models,
// the memory-search model, and the agents' model map that lists the provider's models.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/model_names.hpp"
#include "services/config_manager/model_settings.hpp"
#include "services/config_manager/store_frame.hpp"
#include "utils/vorqa_models.hpp"

namespace tc {

namespace {

// An absent and an empty text both count as unset.
bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Every provider key in agents.defaults.models is dropped and added again from model_ids, with
// embedding models skipped; only the key equal to primary_model gets the alias option, and every
// other provider key gets an empty object, losing any options it had before.
void ConfigManager::update_agents_models(Json& gateway, const std::vector<std::string>& model_ids,
                                         const std::string& primary_model) {
    Json& models_map = config_tree::ensure_objects(gateway, {"agents", "defaults", "models"});
    // Built anew in one pass (the catalogue is outside input and may be long): other providers'
    // keys first, in their places with their options, then the provider's keys.
    Json rebuilt = Json::object();
    // The options are moved out of the old map; it is replaced whole at the end, so the moved-from
    // values are never read.
    for (auto& [key, options] : models_map.get_ref<Json::object_t&>()) {
        if (!is_provider_model_key(key)) config_tree::append_member(rebuilt, key, std::move(options));
    }
    auto& members = rebuilt.get_ref<Json::object_t&>();
    // Maps each provider key to its index in rebuilt, so a repeated id is found without scanning
    // the members.
    std::unordered_map<std::string, std::size_t> position_of;
    for (const std::string& id : model_ids) {
        if (is_embedding_model(id)) continue;
        std::string key = provider_model_key(id);
        Json options = key == primary_model ? Json{{"alias", std::string(PROVIDER_ID)}} : Json::object();
        // A repeated id keeps its first place and takes the later value.
        if (const auto seen = position_of.find(key); seen != position_of.end()) {
            (members.begin() + static_cast<std::ptrdiff_t>(seen->second))->second = std::move(options);
            continue;
        }
        // The index is taken before appending, so it is the new member's position: with two
        // foreign keys kept, the first provider key gets index 2.
        position_of.emplace(key, members.size());
        config_tree::append_member(rebuilt, std::move(key), std::move(options));
    }
    models_map = std::move(rebuilt);
}

ModelChange ConfigManager::set_default_model(const std::string& model_name) {
    StoreFrame frame(*this);
    WriteOptions options;
    options.save_settings = true;
    auto edit = [&](WriteScope& scope) {
        // The edit returns the previous default, which frame.write hands back as result.value.
        std::optional<std::string> previous = scope.default_model();
        const std::string name = normalize_model_name(model_name);
        const auto& fallbacks = scope.settings.fallback_models;
        // The test runs after normalising, so "m" conflicts with a fallback stored as "vorqa/m".
        if (std::find(fallbacks.begin(), fallbacks.end(), name) != fallbacks.end()) {
            throw ModelConflict("Default model cannot be in fallback models: " + name);
        }
        scope.settings.default_model = name;
        // The same name goes into the settings and into agents.defaults.model.primary, so both
        // places agree.
        config_tree::ensure_objects(scope.gateway, {"agents", "defaults", "model"})["primary"] = name;
        config_tree::ensure_objects(scope.gateway, {"agents", "defaults", "models"});
        // The map is rebuilt from the provider entries already in the gateway file, so the new
        // default takes the alias and the old default loses it.
        update_agents_models(scope.gateway, model_settings::provider_model_ids(scope.gateway), name);
        return previous;
    };
    auto result = frame.write(options, edit);
    if (result.error) log_->error("Default model not set: {}", *result.error);
    // When the write gives back no value, previous_model stays empty.
    return {result.success, result.backup_reference, result.value ? std::move(*result.value) : std::nullopt};
}

FallbackChange ConfigManager::set_fallback_models(const std::vector<std::string>& model_names) {
    StoreFrame frame(*this);
    WriteOptions options;
    options.save_settings = true;
    auto edit = [&](WriteScope& scope) {
        std::vector<std::string> previous = scope.settings.fallback_models;
        // Read once before the loop; an unset default conflicts with no name.
        const std::optional<std::string> current_default = scope.default_model();
        std::vector<std::string> names;
        names.reserve(model_names.size());
        for (const std::string& model_name : model_names) {
            std::string name = normalize_model_name(model_name);
            if (is_set(current_default) && name == *current_default) {
                throw ModelConflict("Fallback model cannot be the default model: " + name);
            }
            names.push_back(std::move(name));
        }
        // Stored in the caller's order, with repeated names kept.
        scope.settings.fallback_models = names;
        config_tree::ensure_objects(scope.gateway, {"agents", "defaults", "model"})["fallbacks"] = names;
        Json& models_map = config_tree::ensure_objects(scope.gateway, {"agents", "defaults", "models"});
        // Keys already listed, the default's alias included, stay as they are.
        std::unordered_set<std::string> listed;
        for (const auto& member : models_map.get_ref<const Json::object_t&>()) listed.insert(member.first);
        for (const std::string& name : names) {
            // insert reports false for a key already present, so each new name is appended once
            // with empty options, and existing entries keep theirs.
            if (listed.insert(name).second) config_tree::append_member(models_map, name, Json::object());
        }
        return previous;
    };
    auto result = frame.write(options, edit);
    if (result.error) log_->error("Fallback models not set: {}", *result.error);
    return {result.success, result.backup_reference, result.value ? std::move(*result.value) : std::vector<std::string>{}};
}

ModelChange ConfigManager::set_memory_search_model(const std::string& model_name) {
    StoreFrame frame(*this);
    auto edit = [&](WriteScope& scope) {
        // model_name is stored as given: not normalised and not tested against the default or the
        // fallbacks.
        std::optional<std::string> previous = scope.memory_search_model();
        // An absent key is written as an empty apiKey instead of leaving the member out.
        const std::string api_key = scope.api_key().value_or("");
        Json& defaults = config_tree::ensure_objects(scope.gateway, {"agents", "defaults"});
        // Replaced whole: earlier members of the object are gone.
        defaults["memorySearch"] =
            model_settings::memory_search(model_name, constants_.embedding_base_url(), api_key);
        return previous;
    };
    auto result = frame.write(WriteOptions{}, edit);
    if (result.error) log_->error("Memory search model not set: {}", *result.error);
    return {result.success, result.backup_reference, result.value ? std::move(*result.value) : std::nullopt};
}

}  // namespace tc
