#pragma once
// The configuration store: the one owner of the gateway configuration (tarnwick.json) and
// of the server settings (server-config.json), with the git backup of the gateway file.
//
// Reading and writing:
// - Reads (the getters, get_status) answer from an immutable snapshot of the in-memory state,
//   published by the writers. They never take the store lock, so a read never waits behind
//   a write that runs git.
// - Writers (every writing operation, loading, the backup synchronisation) take the store lock
//   once for their whole run and publish a new snapshot whenever they change the state.
//   Members whose names end in "_unlocked" expect the caller to hold the store lock and
//   never take it.
//
// Store operations of an endpoint group (channels, JSONPath, the model provider, restores...)
// live in a file of their own, <group>.cpp in this directory, so this class does not grow with
// every group. A group:
//   1. declares its named operations below as thin public members (nothing else: helpers stay
//      in its file);
//   2. defines them in <group>.cpp, where `StoreFrame frame(*this);` (store_frame.hpp) gives the
//      writing frame (frame.write), several steps under one hold of the lock (frame.locked),
//      the published state and, under the lock, the git history, loading and synchronisation.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "services/config_manager/backup_reason.hpp"
#include "services/config_manager/constants.hpp"
#include "services/config_manager/git_history.hpp"
#include "services/config_manager/jsonpath_results.hpp"
#include "services/config_manager/model_results.hpp"
#include "services/config_manager/restore_results.hpp"
#include "services/config_manager/server_config.hpp"
#include "utils/json_io.hpp"

namespace spdlog {
class logger;
}

namespace tc {

class StoreFrame;
class WriteScope;
struct ModelDetail;

// Result of one synchronisation of the gateway file with the backup repository.
struct SyncResult {
    bool committed = false;                 // this call made a new commit
    std::optional<std::string> reference;   // backup reference of HEAD afterwards; null on failure
    std::optional<std::string> head;        // HEAD afterwards; null on failure or without commits
};

// The configuration half of the status report, in the report's order.
struct ConfigStatus {
    std::string config_path;
    std::string server_config_path;
    std::optional<std::string> default_model;
    std::vector<std::string> fallback_models;
    std::optional<std::string> memory_search_model;
    std::int64_t total_models = 0;
    bool api_key_configured = false;
    bool auth_enabled = false;
    std::optional<std::string> last_backup;
};

// The in-memory copies as published at one moment. Never changed once published: a writer
// publishes a new one. The gateway configuration is shared between snapshots that differ
// only in the settings.
struct StoreState {
    std::shared_ptr<const Json> tarnwick_config;  // never null
    ServerConfig server_config;
};

class ConfigManager {
public:
    // Finds both files, prepares the backup directory, loads and makes the "startup" backup.
    // Throws when a directory it needs cannot be created.
    explicit ConfigManager(std::optional<std::string> tarnwick_config_path = std::nullopt,
                           std::optional<std::string> server_config_path = std::nullopt);

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Copies the live gateway file into the backup repository and commits it when it changed.
    SyncResult sync_backup_with_git(BackupReason reason = BackupReason::manual, bool force = false);
    // The reference of a forced "pre-update" synchronisation, or null, for a write that follows
    // as a store operation of its own. Reloads first, like every writing operation, and refuses
    // (StoreRefusal, conflict) while the live gateway file cannot be read.
    std::optional<std::string> create_backup();

    Json get_tarnwick_config() const;
    ServerConfig get_server_config() const;
    std::optional<std::string> get_api_key() const;
    std::optional<std::string> get_default_model() const;
    std::vector<std::string> get_fallback_models() const;
    std::optional<std::string> get_memory_search_model() const;

    // Fixed at construction.
    std::optional<std::string> get_bearer_token() const;
    bool is_auth_enabled() const;

    ConfigStatus get_status() const;

    // The provider API key (api_key.cpp): written into server-config.json, the gateway file
    // (provider entry when present, memory-search remote when present, env.vars) and the agent's
    // auth-profiles.json and models.json. (all four writes succeeded, pre-update reference)
    std::pair<bool, std::optional<std::string>> update_api_key(const std::string& api_key);

    // The model choices (model_selection.cpp). A name without "/" is taken as a provider model.
    // The first two throw ModelConflict when the default would be among the fallbacks.
    ModelChange set_default_model(const std::string& model_name);
    FallbackChange set_fallback_models(const std::vector<std::string>& model_names);
    ModelChange set_memory_search_model(const std::string& model_name);  // stored as given
    // Rebuilds the provider's keys of agents.defaults.models in `gateway` from these model ids
    // (embedding models left out), `primary_model` carrying the provider's alias. Throws
    // EditRejected when a member on the way is not an object.
    static void update_agents_models(Json& gateway, const std::vector<std::string>& model_ids,
                                     const std::string& primary_model);

    // The catalogue refresh's write (provider_models.cpp): no pre-update backup of its own.
    ProviderModelsUpdate update_provider_models(const std::vector<ModelDetail>& models, const std::string& api_key);

    // The forced model reset (force_rollback.cpp): default vorqa/Kimi-K2.5, no fallbacks,
    // memory search on Qwen3-VL-Embedding-8B.
    ForcedReset force_rollback();

    // Messaging channels (channels.cpp). The set checks the entry it writes, as merged with the
    // reloaded file, and refuses a broken one with StoreRefusal (invalid_request, "Invalid configuration: ...").
    std::pair<Json, bool> get_channel_config(const std::string& platform) const;  // (entry or null, exists)
    std::pair<bool, std::optional<std::string>> set_channel_config(const std::string& platform, const Json& settings);
    std::tuple<bool, std::optional<std::string>, bool> delete_channel_config(const std::string& platform);
    Json list_channel_configs() const;
    std::pair<bool, std::vector<std::string>> validate_channel_config(const std::string& platform,
                                                                      const Json& settings) const;

    // JSONPath editing (jsonpath.cpp). Operations refuse with StoreRefusal: a query or a location
    // whose result would be too large or need too much work (too_large); a set with a malformed
    // expression, past a size or depth limit, or replacing the whole configuration by anything
    // but an object (invalid_request), or one that writes nowhere (not_found: nothing saved).
    // A malformed expression finds nothing.
    JsonPathMatches jsonpath_get(const std::string& expression) const;
    JsonPathLocation jsonpath_locate(const std::string& expression) const;
    // (success, pre-update reference, previous value or null)
    std::tuple<bool, std::optional<std::string>, Json> jsonpath_set(const std::string& expression, const Json& value,
                                                                    bool create_path = true);
    // The git rollback without its applied-changes map: (success, reference, error text).
    std::tuple<bool, std::optional<std::string>, std::optional<std::string>> jsonpath_rollback();
    // Creates the containers named by an expression's leading member names and indexes, never
    // its last segment. Throws jsonpath::ParseError for a malformed expression, StoreRefusal
    // (invalid_request) for an index or a depth past what may be created.
    static void ensure_jsonpath_exists(Json& document, std::string_view expression);

    // Restore and rollback (restore.cpp). A restore rewrites the live file from a commit and
    // leaves HEAD alone; the git rollback drops the newest commit.
    CommitPage get_commit_list(std::int64_t page = 1, std::int64_t page_size = 10);
    RestoreOutcome restore_to_commit(const std::string& sha);
    RestoreOutcome restore_to_previous();
    RestoreOutcome smart_restore_to_previous();
    RollbackOutcome _rollback_to_previous_git_commit();
    MappedRollbackOutcome rollback_from_server_config();
    // Null when `sha` names no commit.
    std::optional<CommitFileVersions> get_commit_file(const std::string& sha);

    // The in-memory state as last published; never waits for a writer.
    std::shared_ptr<const StoreState> snapshot() const;

    // Fixed at construction.
    const std::string& tarnwick_config_path() const { return tarnwick_config_path_; }
    const std::string& server_config_path() const { return server_config_path_; }
    const std::string& backup_repo_dir() const { return history_->repo_dir(); }
    const std::string& backup_file_path() const { return history_->backup_file_path(); }

protected:
    // Same as the public constructor with the environment-derived values given explicitly
    // (tests place the default backup directory where they need it).
    ConfigManager(StoreConstants constants, std::optional<std::string> tarnwick_config_path,
                  std::optional<std::string> server_config_path);

private:
    friend class StoreFrame;

    // Start-up choices (constructor only).
    std::string find_tarnwick_config() const;
    std::string default_server_config_path() const;
    std::string resolve_backup_repo_dir() const;
    void create_config_directory(const std::string& file_path) const;

    // Publishing the in-memory state.
    void publish_unlocked(std::shared_ptr<const Json> tarnwick_config, ServerConfig server_config);

    // Backup.
    SyncResult sync_backup_with_git_unlocked(BackupReason reason, bool force);
    std::optional<std::string> create_backup_unlocked();

    // Loading and saving.
    void load_configs_unlocked();
    std::shared_ptr<const Json> read_tarnwick_config_unlocked(const StoreState& current);
    ServerConfig read_server_config_unlocked(const StoreState& current) const;
    // Throws StoreRefusal (conflict) when the last load found the gateway file unreadable.
    void refuse_unreadable_tarnwick_config_unlocked() const;
    // The file's text; throws StoreRefusal (too_large) when it would be larger than the store reads.
    std::string serialize_tarnwick_config(const Json& config) const;
    bool save_tarnwick_config_unlocked(const std::string& text);
    bool save_server_config_unlocked();
    static void register_secrets(const StoreState& state);

    // The saving half of the write frame.
    bool save_after_edit_unlocked(const WriteScope& scope, const std::optional<std::string>& gateway_text);
    void report_failed_edit_unlocked(const std::exception& error) const;

    const StoreConstants constants_;
    std::shared_ptr<spdlog::logger> log_;
    mutable std::mutex mutex_;  // the store lock: one writer at a time

    std::string tarnwick_config_path_;
    std::string server_config_path_;
    std::unique_ptr<GitHistory> history_;
    std::optional<std::string> bearer_token_;

    std::optional<std::string> last_observed_config_hash_;
    // Why the last load could not read the gateway file; null when it could, or it was missing.
    std::optional<std::string> unreadable_tarnwick_config_;

    // Guards only the exchange of the pointer, never any file or git work.
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const StoreState> state_;
};

}  // namespace tc
