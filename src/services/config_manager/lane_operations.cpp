// The awaitable forms of the store's lock-taking operations: each runs its synchronous form on
// the store's lane. The caller's coroutine waits on the loop holding no thread, and its
// arguments stay in its own frame: the jobs take them by reference.
#include "services/config_manager/on_lane.hpp"
#include "services/config_manager/write_frame_types.hpp"
#include "utils/vorqa_models.hpp"

namespace tc {

Task<SyncResult> ConfigManager::check_backup() {
    // Runs the synchronous sync as a scheduled check; nothing is captured but the store.
    return on_lane([this] { return sync_backup_with_git(BackupReason::scheduled_check, false); });
}

Task<std::optional<std::string>> ConfigManager::backup_before_update() {
    return on_lane([this] { return create_backup(); });
}

Task<ApiKeyUpdate> ConfigManager::change_api_key(const std::string& api_key) {
    // api_key is captured by reference, so the caller must keep it alive until the task has
    // finished on the lane.
    return on_lane([this, &api_key] { return update_api_key(api_key); });
}

Task<ModelChange> ConfigManager::change_default_model(const std::string& model_name) {
    return on_lane([this, &model_name] { return set_default_model(model_name); });
}

Task<FallbackChange> ConfigManager::change_fallback_models(const std::vector<std::string>& model_names) {
    return on_lane([this, &model_names] { return set_fallback_models(model_names); });
}

Task<ModelChange> ConfigManager::change_memory_search_model(const std::string& model_name) {
    return on_lane([this, &model_name] { return set_memory_search_model(model_name); });
}

Task<ProviderModelsUpdate> ConfigManager::write_provider_models(const std::vector<ModelDetail>& models,
                                                                const std::string& api_key) {
    return on_lane([this, &models, &api_key] { return update_provider_models(models, api_key); });
}

Task<ForcedReset> ConfigManager::reset_models() {
    // Runs force_rollback on the lane, whatever the name suggests about models.
    return on_lane([this] { return force_rollback(); });
}

Task<ChannelWrite> ConfigManager::save_channel(const std::string& platform, const Json& settings) {
    return on_lane([this, &platform, &settings] { return set_channel_config(platform, settings); });
}

Task<ChannelRemoval> ConfigManager::remove_channel(const std::string& platform) {
    return on_lane([this, &platform] { return delete_channel_config(platform); });
}

Task<JsonPathWrite> ConfigManager::set_at_jsonpath(const std::string& expression, const Json& value,
                                                   bool create_path) {
    // create_path is a bool and is copied into the job; the expression and the value are
    // referenced from the caller's frame.
    return on_lane([this, &expression, &value, create_path] { return jsonpath_set(expression, value, create_path); });
}

Task<RollbackOutcome> ConfigManager::roll_back() {
    // Runs the same rollback that jsonpath_rollback calls, but on the lane.
    return on_lane([this] { return _rollback_to_previous_git_commit(); });
}

Task<RestoreOutcome> ConfigManager::restore_commit(const std::string& sha) {
    return on_lane([this, &sha] { return restore_to_commit(sha); });
}

Task<RestoreOutcome> ConfigManager::restore_previous() {
    return on_lane([this] { return restore_to_previous(); });
}

Task<RestoreOutcome> ConfigManager::smart_restore() {
    return on_lane([this] { return smart_restore_to_previous(); });
}

Task<CommitHistoryPage> ConfigManager::commit_history_page(std::int64_t page, std::int64_t page_size) {
    // page and page_size are copied, and the free function receives the store itself.
    return on_lane([this, page, page_size] { return read_commit_history_page(*this, page, page_size); });
}

Task<std::optional<CommitFileVersions>> ConfigManager::commit_file(const std::string& sha) {
    // The sha is referenced, so it has to outlive the awaited task.
    return on_lane([this, &sha] { return get_commit_file(sha); });
}

}  // namespace tc
