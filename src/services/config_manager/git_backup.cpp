// The git backup of the gateway file: one tracked copy, one commit per detected change.
#include <chrono>
#include <filesystem>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/text.hpp"
#include "services/config_manager/directories.hpp"
#include "utils/hashing.hpp"
#include "utils/timestamp.hpp"

#include <spdlog/spdlog.h>

namespace tc {

namespace fs = std::filesystem;

namespace {

// Copies the live file's content, permission bits and modification time. The old copy is
// removed first so that a read-only mode taken over from the live file cannot block the next copy.
void copy_file_with_mode_and_time(const fs::path& from, const fs::path& to) {
    // std::filesystem::copy_file with default options fails when the target exists, so the removal
    // is needed for each copy after the first. These calls throw on failure, and
    // sync_backup_with_git_unlocked catches the exception.
    fs::remove(to);
    fs::copy_file(from, to);
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

// The check is off, so a repository without any commit yet makes rev-parse fail and gives nullopt.
// A timeout still throws in run_git_unlocked.
std::optional<std::string> ConfigManager::get_head_commit_unlocked() const {
    const ProcessResult result = run_git_unlocked({"rev-parse", "HEAD"}, false);
    if (result.exit_code != 0) return std::nullopt;
    return trim_whitespace(result.stdout_text);
}

bool ConfigManager::ensure_git_backup_repo_unlocked() {
    try {
        store_fs::create_directories(backup_repo_dir_, BACKUP_DIR_MODE);
        if (!fs::is_directory(fs::path(backup_repo_dir_) / ".git")) {
            // This runs outside "-C", because the repository directory is passed to init as its
            // argument.
            run_git_program({"git", "init", backup_repo_dir_});
        }
        // Every time, so that an identity changed by someone else is put back.
        run_git_unlocked({"config", "user.name", std::string(BACKUP_GIT_USER)});
        run_git_unlocked({"config", "user.email", std::string(BACKUP_GIT_EMAIL)});
        return true;
    } catch (const std::exception& error) {
        log_->error("Failed to initialize config backup git repo: {}", error.what());
        return false;
    }
}

std::string ConfigManager::hash_file(const std::string& path) { return sha256_file_hex(path); }

// Gives "<backup file>@<commit>" when a commit is known, the bare path when there is none, and
// nullopt when the copy does not exist.
std::optional<std::string> ConfigManager::build_backup_reference_unlocked(
    const std::optional<std::string>& commit) const {
    std::error_code ec;
    if (!fs::exists(backup_file_path_, ec)) return std::nullopt;
    if (commit) return backup_file_path_ + "@" + *commit;
    return backup_file_path_;
}

SyncResult ConfigManager::sync_backup_with_git_unlocked(const std::string& reason, bool force) {
    std::error_code ec;
    // With no live file or no usable repository, an empty SyncResult is returned and the server
    // config is left unsaved.
    if (!fs::exists(tarnwick_config_path_, ec)) return {};
    if (!ensure_git_backup_repo_unlocked()) return {};

    SyncResult result;
    try {
        const std::string hash = hash_file(tarnwick_config_path_);
        // The live file is unchanged since the last successful sync. Without force, nothing is
        // copied, and the current HEAD is reported with committed false.
        if (!force && last_observed_config_hash_ == hash) {
            const auto head = get_head_commit_unlocked();
            return {false, build_backup_reference_unlocked(head), head};
        }

        copy_file_with_mode_and_time(tarnwick_config_path_, backup_file_path_);
        const std::string file_name(BACKUP_FILE_NAME);
        run_git_unlocked({"add", file_name});
        // "diff --cached --quiet" exits non-zero when the staged copy differs from HEAD. The check
        // is off so that this status is read and not thrown; every non-zero status counts as
        // changed.
        const bool changed =
            run_git_unlocked({"diff", "--cached", "--quiet", "--", file_name}, false).exit_code != 0;
        auto head = get_head_commit_unlocked();
        if (changed) {
            const std::string message = "Backup tarnwick.json (" + reason + ") " +
                                        iso_local_timestamp(std::chrono::system_clock::now());
            run_git_unlocked({"commit", "-m", message});
            // HEAD is read again so that the reference names the new commit, not the one before
            // it.
            head = get_head_commit_unlocked();
            result.committed = true;
        }
        // The hash is recorded only after the copy and commit succeed. A call that threw leaves
        // the old hash, so the next check retries.
        last_observed_config_hash_ = hash;
        result.reference = build_backup_reference_unlocked(head);
        result.head = head;
    } catch (const std::exception& error) {
        log_->error("Failed to sync git backup: {}", error.what());
        return {};
    }

    // A hand edit of server-config.json since the last load must survive the check's save.
    if (reason == REASON_SCHEDULED_CHECK) load_server_config_unlocked();
    // This is set even when nothing was committed, so it always names the latest synced state.
    server_config_.last_backup_path = result.reference;
    save_server_config_unlocked();
    return result;
}

std::optional<std::string> ConfigManager::create_backup_unlocked() {
    // Forced, so the copy is always refreshed and staged, though a commit is made only when the
    // content differs from HEAD.
    return sync_backup_with_git_unlocked(std::string(REASON_PRE_UPDATE), true).reference;
}

SyncResult ConfigManager::sync_backup_with_git(const std::string& reason, bool force) {
    // Takes mutex_ for the whole sync. The *_unlocked functions expect the caller to hold it
    // already.
    std::lock_guard lock(mutex_);
    return sync_backup_with_git_unlocked(reason, force);
}

std::optional<std::string> ConfigManager::create_backup() {
    std::lock_guard lock(mutex_);
    return create_backup_unlocked();
}

}  // namespace tc
