// Store operation of the forced model reset: the model settings back to one fixed, known
// state, without the git history (a write framed by the usual two backups).
#include <spdlog/spdlog.h>

#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/model_names.hpp"
#include "services/config_manager/model_settings.hpp"
#include "services/config_manager/store_frame.hpp"

namespace tc {

namespace {

// The starting record of a reset: every flag false and every previous and new value null. The edit
// fills it in, and it is also returned unchanged when the write yields no value, so a reset that
// did not run reports no change.
Json initial_reset_changes() {
    Json changes = Json::object();
    changes["default_model_updated"] = false;
    changes["fallback_models_updated"] = false;
    changes["memory_search_updated"] = false;
    changes["previous_default_model"] = nullptr;
    changes["new_default_model"] = nullptr;
    changes["previous_fallback_models"] = nullptr;
    changes["new_fallback_models"] = nullptr;
    changes["previous_memory_model"] = nullptr;
    changes["new_memory_model"] = nullptr;
    return changes;
}

}  // namespace

// The edit runs inside StoreFrame::write with settings saving switched on. Each part of it reads
// the current value from the scope before overwriting it, so every "previous_*" entry holds the
// state from before the reset.
ForcedReset ConfigManager::force_rollback() {
    const std::string forced_default = provider_model_key(FORCED_DEFAULT_MODEL_ID);
    StoreFrame frame(*this);
    WriteOptions options;
    options.save_settings = true;
    auto edit = [&](WriteScope& scope) {
        Json changes = initial_reset_changes();
        // This must come before the next line, which assigns the forced key; read afterwards, the
        // previous value would equal the new one.
        changes["previous_default_model"] = config_tree::text_or_null(scope.default_model());
        scope.settings.default_model = forced_default;
        Json& defaults = config_tree::ensure_objects(scope.gateway, {"agents", "defaults"});
        // Replaced whole: the former fallbacks and any other member are gone.
        defaults["model"] = Json{{"primary", forced_default}};
        // Makes sure the "models" object exists under defaults before update_agents_models is
        // given the gateway tree.
        config_tree::ensure_objects(scope.gateway, {"agents", "defaults", "models"});
        update_agents_models(scope.gateway, model_settings::provider_model_ids(scope.gateway), forced_default);
        changes["new_default_model"] = forced_default;
        changes["default_model_updated"] = true;

        // The list is copied into the record before the clear() on the next line empties it.
        changes["previous_fallback_models"] = scope.settings.fallback_models;
        scope.settings.fallback_models.clear();
        // "model" was just replaced by an object holding only "primary", so the empty fallbacks
        // array is added back here.
        defaults["model"]["fallbacks"] = Json::array();
        changes["new_fallback_models"] = Json::array();
        changes["fallback_models_updated"] = true;

        // This is looked up before "memorySearch" is replaced below. A missing "memorySearch" or
        // "model" member records null as the previous model.
        const Json* previous_memory = config_tree::find_path(defaults, {"memorySearch", "model"});
        changes["previous_memory_model"] = previous_memory != nullptr ? *previous_memory : Json(nullptr);
        defaults["memorySearch"] = model_settings::memory_search(
            std::string(FORCED_MEMORY_SEARCH_MODEL), constants_.embedding_base_url(), scope.api_key().value_or(""));
        changes["new_memory_model"] = std::string(FORCED_MEMORY_SEARCH_MODEL);
        changes["memory_search_updated"] = true;
        return changes;
    };
    auto result = frame.write(options, edit);
    // A failed write is only logged; the caller still gets the success flag and backup reference
    // from the frame's result.
    if (result.error) log_->error("Force rollback not applied: {}", *result.error);
    return {result.success, result.backup_reference,
            result.value ? std::move(*result.value) : initial_reset_changes()};
}

}  // namespace tc
