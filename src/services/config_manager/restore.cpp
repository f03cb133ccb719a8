// Bringing earlier versions of the gateway file back from the backup history: the commit
// list, the restores (which rewrite the live file and leave HEAD where it is), the git
// rollback (which drops the newest commit) and the file versions of one commit.
//
// Commit ids come from requests: they reach the repository only after is_commit_id_text has
// accepted them, and are then looked up as ids (or unique abbreviations of one), never as
// revision expressions.
#include <filesystem>

#include <spdlog/spdlog.h>

#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/restore_history.hpp"
#include "services/config_manager/store_frame.hpp"
#include "services/config_manager/unrecorded_content.hpp"
#include "utils/hashing.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc {

namespace fs = std::filesystem;

namespace {

// git abbreviates ids to no fewer than 4 digits; a SHA-256 repository's full id has 64.
constexpr std::size_t MIN_COMMIT_ID_LENGTH = 4;
// Together with MIN_COMMIT_ID_LENGTH this bounds what is_commit_id_text accepts: 4 to 64 hex
// digits.
constexpr std::size_t MAX_COMMIT_ID_LENGTH = 64;

std::shared_ptr<spdlog::logger> restore_log() {
    // The function-local static fetches the logger once, on first use.
    static const std::shared_ptr<spdlog::logger> log = log::get("config_manager");
    return log;
}

// Only hex digits of either case pass, so request text such as "HEAD~1" or a branch name never
// reaches resolve_commit.
bool is_commit_id_text(std::string_view sha) {
    if (sha.size() < MIN_COMMIT_ID_LENGTH || sha.size() > MAX_COMMIT_ID_LENGTH) return false;
    return sha.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The fields in order: success flag, the commit restored, and the error text.
RestoreOutcome restore_failed(std::string error) { return {false, std::nullopt, std::move(error)}; }

// ----- the restores -----

RestoreOutcome restore_commit_unlocked(StoreFrame& frame, const std::string& live_file, const std::string& sha) {
    GitHistory& git = frame.history_unlocked();
    try {
        // Each failure becomes a RestoreOutcome, and the catch below turns thrown errors into one
        // as well.
        if (!git.ensure_repository()) return restore_failed("Failed to initialize backup repository");
        const std::string not_found = "Commit " + sha + " not found";
        // A malformed id gets the same "not found" reply as a missing one.
        if (!is_commit_id_text(sha)) return restore_failed(not_found);
        // The file is read from the resolved full id, while the reply and the backup reference use
        // sha as it was sent.
        const std::optional<std::string> commit = git.resolve_commit(sha);
        if (!commit) return restore_failed(not_found);
        const std::optional<std::string> file = git.file_at(*commit);
        if (!file) return restore_failed("Failed to get file content from commit " + sha);

        // This runs before the overwrite; if it throws, the catch returns with the live file
        // untouched.
        keep_unrecorded_content_unlocked(frame, live_file);
        // The parent directory may be gone; the write below needs it.
        fs::create_directories(fs::path(live_file).parent_path());
        // Replaced whole, keeping the live file's mode: it holds the provider key.
        json_io::write_file_atomic(live_file, *file, std::nullopt, NEW_TARNWICK_CONFIG_MODE);
        // The reload publishes the restored file to readers, and the hash of the file as written
        // is then stored as the last observed one.
        frame.load_configs_unlocked();
        frame.set_last_observed_config_hash_unlocked(sha256_file_hex(live_file));
        frame.record_backup_reference_unlocked(git.backup_reference(sha));
        return {true, sha, std::nullopt};
    } catch (const std::exception& error) {
        restore_log()->error("Failed to restore to commit {}: {}", clip_for_log(sha), error.what());
        return restore_failed(error.what());
    }
}

RestoreOutcome restore_previous_unlocked(StoreFrame& frame, const std::string& live_file) {
    GitHistory& git = frame.history_unlocked();
    try {
        if (!git.ensure_repository()) return restore_failed("Failed to initialize backup repository");
        // A failed count is an error; fewer than two commits leaves HEAD no parent to return to.
        const std::optional<std::int64_t> count = git.count_commits();
        if (!count) return restore_failed("Failed to check git history");
        if (*count < 2) return restore_failed("No previous commit available");
        const std::optional<std::string> head = git.head_commit();
        // Follows the first parent only, so after a merge the step goes back along HEAD's own
        // line.
        const std::optional<std::string> previous = head ? git.first_parent(*head) : std::nullopt;
        if (!previous) return restore_failed("Failed to get previous commit");
        // Passes the full resolved id back through restore_commit_unlocked, which checks and
        // resolves it again.
        return restore_commit_unlocked(frame, live_file, *previous);
    } catch (const std::exception& error) {
        restore_log()->error("Failed to restore to previous commit: {}", error.what());
        return restore_failed(error.what());
    }
}

RestoreOutcome smart_restore_unlocked(StoreFrame& frame, const std::string& live_file) {
    GitHistory& git = frame.history_unlocked();
    try {
        if (!git.ensure_repository()) return restore_failed("Failed to initialize backup repository");
        // A count that fails is treated as no commits.
        if (git.count_commits().value_or(0) == 0) return restore_failed("No backup commit available");
        const std::optional<std::string> head_commit = git.head_commit();
        const std::optional<std::string> head_file = head_commit ? git.file_at(*head_commit) : std::nullopt;
        if (!head_file) return restore_failed("Failed to get HEAD content");

        // Compared as text: a file that differs from HEAD only in layout counts as changed.
        const std::string live = json_io::read_text_file(live_file);
        // When the live file equals HEAD apart from surrounding whitespace, restoring HEAD would
        // change nothing, so the step goes one commit further back; otherwise HEAD itself undoes
        // the live edits.
        if (trim_whitespace_view(live) == trim_whitespace_view(*head_file)) {
            restore_log()->info("Current config matches git HEAD, restoring to HEAD~1");
            return restore_previous_unlocked(frame, live_file);
        }
        restore_log()->info("Current config differs from git HEAD, restoring to HEAD");
        const auto head = git.head_commit();
        if (!head) return restore_failed("Failed to get HEAD commit");
        return restore_commit_unlocked(frame, live_file, *head);
    } catch (const std::exception& error) {
        restore_log()->error("Failed to smart restore: {}", error.what());
        return restore_failed(error.what());
    }
}

// ----- the git rollback -----

Json initial_applied_changes() {
    Json changes = Json::object();
    changes["default_model_updated"] = false;
    changes["fallback_models_updated"] = false;
    changes["previous_default_model"] = nullptr;
    changes["new_default_model"] = nullptr;
    changes["previous_fallback_models"] = Json::array();
    changes["new_fallback_models"] = Json::array();
    changes["dropped_commit"] = nullptr;
    changes["restored_commit"] = nullptr;
    return changes;
}

// Unlike the restores, this moves HEAD: with two or more commits it hard-resets to HEAD~1 and
// reports the dropped commit; with a single commit it resets to HEAD, dropping nothing from the
// history.
RollbackOutcome rollback_unlocked(StoreFrame& frame, const ConfigManager& store) {
    RollbackOutcome outcome;
    outcome.applied_changes = initial_applied_changes();
    // fail returns the outcome as filled so far; every failure path comes before the map is
    // updated, so it always holds the initial values.
    const auto fail = [&outcome](std::string error) {
        outcome.error = std::move(error);
        return outcome;
    };
    GitHistory& git = frame.history_unlocked();
    if (!git.ensure_repository()) return fail("Backup git repository is unavailable");
    const std::optional<std::int64_t> count = git.count_commits();
    if (!count || *count == 0) return fail("No backup commit available");

    // The choices are read before the reset, to be compared with the reloaded ones afterwards.
    const std::optional<std::string> previous_default = store.get_default_model();
    const std::vector<std::string> previous_fallbacks = store.get_fallback_models();
    const std::optional<std::string> dropped = *count >= 2 ? git.head_commit() : std::nullopt;
    // With 5 commits the target is HEAD~1 and dropped is the current head; with 1 commit the
    // target is HEAD and dropped stays empty.
    const std::string target = *count >= 2 ? "HEAD~1" : "HEAD";

    const std::string& live_file = store.tarnwick_config_path();
    try {
        // This runs before the reset; if it fails, neither the history nor the live file has been
        // touched.
        keep_unrecorded_content_unlocked(frame, live_file);
    } catch (const std::exception& error) {
        return fail(std::string("Could not keep the unrecorded configuration: ") + error.what());
    }
    try {
        // After the reset, the live file is rewritten from the repository's backup file rather
        // than from a commit lookup.
        git.reset_hard(target);
    } catch (const std::exception& error) {
        const std::string detail = trim_whitespace(error.what());
        // An error text made only of whitespace is replaced with a generic message.
        return fail(detail.empty() ? "Failed to reset backup repository" : detail);
    }
    // Read after the reset, so this is the commit now at HEAD.
    const std::optional<std::string> restored = git.head_commit();
    std::error_code ec;
    if (!fs::exists(git.backup_file_path(), ec)) return fail("Backup file missing after rollback");
    try {
        // The checkout's mode is git's (0644 under the umask); the live file keeps its own,
        // since it holds the provider key.
        json_io::write_file_atomic(live_file, json_io::read_text_file(git.backup_file_path()), std::nullopt,
                                   NEW_TARNWICK_CONFIG_MODE);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    frame.load_configs_unlocked();
    frame.set_last_observed_config_hash_unlocked(sha256_file_hex(live_file));

    const std::optional<std::string> new_default = store.get_default_model();
    const std::vector<std::string> new_fallbacks = store.get_fallback_models();
    Json& changes = outcome.applied_changes;
    // A default of "vorqa/a" before and "vorqa/b" after sets default_model_updated to true; equal
    // lists leave fallback_models_updated false.
    changes["default_model_updated"] = new_default != previous_default;
    changes["fallback_models_updated"] = new_fallbacks != previous_fallbacks;
    changes["previous_default_model"] = config_tree::text_or_null(previous_default);
    changes["new_default_model"] = config_tree::text_or_null(new_default);
    changes["previous_fallback_models"] = previous_fallbacks;
    changes["new_fallback_models"] = new_fallbacks;
    changes["dropped_commit"] = config_tree::text_or_null(dropped);
    changes["restored_commit"] = config_tree::text_or_null(restored);

    // The reference names the commit now at HEAD, not the dropped one.
    outcome.backup_reference = git.backup_reference(restored);
    frame.record_backup_reference_unlocked(outcome.backup_reference);
    outcome.success = true;
    return outcome;
}

// ----- the file versions of one commit -----

std::optional<CommitFileVersions> commit_file_unlocked(GitHistory& git, const std::string& sha) {
    // The id text is checked before the repository is touched; every failure yields nullopt
    // instead of an error text.
    if (!is_commit_id_text(sha) || !git.ensure_repository()) return std::nullopt;
    const std::optional<std::string> commit = git.resolve_commit(sha);
    if (!commit) return std::nullopt;
    CommitFileVersions versions;
    versions.sha = *commit;
    // A root commit has no parent, so parent_sha and parent_content both stay empty.
    versions.parent_sha = git.first_parent(*commit);
    versions.content = git.file_at(versions.sha);
    if (versions.parent_sha) versions.parent_content = git.file_at(*versions.parent_sha);
    return versions;
}

}  // namespace

CommitPage list_commits_unlocked(GitHistory& git, std::int64_t page, std::int64_t page_size) {
    // Pages count from 1; a page or page size below 1 returns an empty page.
    if (page < 1 || page_size < 1) return {};
    try {
        if (!git.ensure_repository()) return {};
        const std::optional<std::int64_t> total = git.count_commits();
        if (!total || *total == 0) return {};

        CommitPage result;
        result.total = *total;
        // Ceiling division: 25 commits at 10 per page give 2 + 1 = 3 pages.
        result.total_pages = *total / page_size + (*total % page_size != 0 ? 1 : 0);
        // Past the last page nothing is listed; this also keeps the skip below from overflowing.
        if (page > result.total_pages) return result;
        // Page 3 with size 10 skips 20 commits and lists up to the next 10.
        const std::int64_t skip = (page - 1) * page_size;
        result.commits = git.list_commits(skip, page_size);
        return result;
    } catch (const std::exception& error) {
        restore_log()->error("Failed to get commit list: {}", error.what());
        return {};
    }
}

CommitPage ConfigManager::get_commit_list(std::int64_t page, std::int64_t page_size) {
    StoreFrame frame(*this);
    // Each public entry point runs its unlocked variant inside frame.locked, so the history and
    // the live file are never used by two operations at once.
    return frame.locked([&](StoreFrame& f) { return list_commits_unlocked(f.history_unlocked(), page, page_size); });
}

RestoreOutcome ConfigManager::restore_to_commit(const std::string& sha) {
    StoreFrame frame(*this);
    return frame.locked([&](StoreFrame& f) { return restore_commit_unlocked(f, tarnwick_config_path_, sha); });
}

RestoreOutcome ConfigManager::restore_to_previous() {
    StoreFrame frame(*this);
    return frame.locked([&](StoreFrame& f) { return restore_previous_unlocked(f, tarnwick_config_path_); });
}

RestoreOutcome ConfigManager::smart_restore_to_previous() {
    StoreFrame frame(*this);
    return frame.locked([&](StoreFrame& f) { return smart_restore_unlocked(f, tarnwick_config_path_); });
}

RollbackOutcome ConfigManager::_rollback_to_previous_git_commit() {
    StoreFrame frame(*this);
    return frame.locked([&](StoreFrame& f) { return rollback_unlocked(f, *this); });
}

MappedRollbackOutcome ConfigManager::rollback_from_server_config() {
    RollbackOutcome outcome = _rollback_to_previous_git_commit();
    // The error is copied into applied_changes under "error", so callers that read only the map
    // still see why it failed; an empty error adds nothing.
    if (!outcome.success && outcome.error && !outcome.error->empty()) outcome.applied_changes["error"] = *outcome.error;
    return {outcome.success, std::move(outcome.backup_reference), std::move(outcome.applied_changes)};
}

std::optional<CommitFileVersions> ConfigManager::get_commit_file(const std::string& sha) {
    StoreFrame frame(*this);
    return frame.locked([&](StoreFrame& f) { return commit_file_unlocked(f.history_unlocked(), sha); });
}

}  // namespace tc
