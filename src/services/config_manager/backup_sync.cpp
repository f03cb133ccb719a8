// Keeping the backup history in step with the live gateway file.
#include <filesystem>

#include "services/config_manager/config_manager.hpp"
#include "utils/hashing.hpp"

#include <spdlog/spdlog.h>

namespace tc {

namespace fs = std::filesystem;

SyncResult ConfigManager::sync_backup_with_git_unlocked(BackupReason reason, bool force) {
    std::error_code ec;
    if (!fs::exists(tarnwick_config_path_, ec)) return {};
    if (!history_->ensure_repository()) return {};

    SyncResult result;
    try {
        if (!force && last_observed_config_hash_ == sha256_file_hex(tarnwick_config_path_)) {
            const auto head = history_->head_commit();
            return {false, history_->backup_reference(head), head};
        }
        GitHistory::CommitOutcome outcome = history_->commit_copy(tarnwick_config_path_, reason);
        last_observed_config_hash_ = std::move(outcome.copied_sha256);
        result = {outcome.committed, history_->backup_reference(outcome.head), outcome.head};
    } catch (const std::exception& error) {
        log_->error("Failed to sync git backup: {}", error.what());
        return {};
    }

    const std::shared_ptr<const StoreState> current = snapshot();
    // A hand edit of server-config.json since the last load must survive the check's save.
    ServerConfig settings =
        reason == BackupReason::scheduled_check ? read_server_config_unlocked(*current) : current->server_config;
    settings.last_backup_path = result.reference;
    publish_unlocked(current->tarnwick_config, std::move(settings));
    save_server_config_unlocked();
    return result;
}

std::optional<std::string> ConfigManager::create_backup_unlocked() {
    return sync_backup_with_git_unlocked(BackupReason::pre_update, true).reference;
}

SyncResult ConfigManager::sync_backup_with_git(BackupReason reason, bool force) {
    const auto lock = hold_store();
    return sync_backup_with_git_unlocked(reason, force);
}

std::optional<std::string> ConfigManager::create_backup() {
    const auto lock = hold_store();
    // The write that follows would be refused: refuse before anything is committed or asked.
    load_configs_unlocked();
    refuse_unreadable_tarnwick_config_unlocked();
    return create_backup_unlocked();
}

}  // namespace tc
