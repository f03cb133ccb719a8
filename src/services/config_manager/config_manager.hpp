#pragma once
// The configuration store: the one owner of the gateway configuration (tarnwick.json) and
// of the server settings (server-config.json), with the git backup of the gateway file.
//
// Reading and writing:
// - Reads (the getters, get_status) answer from an immutable snapshot of the in-memory state,
//   published by the writers. They never take the store lock, so a read never waits behind
//   a write that runs git.
// - Writers (every writing operation, loading, the backup synchronisation, anything running
//   git) take the store lock once for their whole run and publish a new snapshot whenever they
//   change the state. In the server they run on the store's own lane (start_lane): callers
//   await them, one at a time in arrival order, and no thread waits for the lock. The
//   synchronous forms are the lane side: protected, and refused anywhere but on the lane.
//   Members whose names end in "_unlocked" expect the caller to hold the store lock and
//   never take it.
//
// Store operations of an endpoint group (channels, JSONPath, the model provider, restores...)
// live in a file of their own, <group>.cpp in this directory, so this class does not grow with
// every group. A group:
//   1. declares its named operations below as thin members (nothing else: helpers stay in its
//      file): a writer's synchronous form (protected) and its awaitable form (public, defined
//      in lane_operations.cpp), each returning a result with named members;
//   2. defines them in <group>.cpp, where `StoreFrame frame(*this);` (store_frame.hpp) gives the
//      writing frame (frame.write), several steps under one hold of the lock (frame.locked),
//      the published state and, under the lock, the git history, loading and synchronisation.
//      An edit reads its WriteScope, never the getters.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/task.hpp"
#include "services/config_manager/backup_reason.hpp"
#include "services/config_manager/channel_results.hpp"
#include "services/config_manager/constants.hpp"
#include "services/config_manager/git_history.hpp"
#include "services/config_manager/jsonpath_results.hpp"
#include "services/config_manager/model_results.hpp"
#include "services/config_manager/restore_history.hpp"
#include "services/config_manager/restore_results.hpp"
#include "services/config_manager/server_config.hpp"
#include "utils/json_io.hpp"

namespace spdlog {
class logger;
}

namespace tc {

namespace async {
class EventLoop;
class SerialLane;
}  // namespace async
using async::Task;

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
    ~ConfigManager();  // runs the operations already queued on the lane first

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // From now on every operation that takes the store lock runs on the store's own lane, one at
    // a time in arrival order, and its caller waits on `loop` holding no thread. Called once,
    // before `loop` runs; `loop` outlives the store. A lock-taking operation started anywhere
    // else (on the loop, on the blocking pool) is refused with StoreMisuse.
    void start_lane(async::EventLoop& loop);
    // Operations queued or running on the lane now (0 before it is started).
    std::size_t queued_operations() const;

    // ----- Reads: the published snapshot, on any thread, never waiting for a writer -----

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

    // Messaging channels (channels.cpp).
    ChannelEntry get_channel_config(const std::string& platform) const;
    Json list_channel_configs() const;
    ChannelValidation validate_channel_config(const std::string& platform, const Json& settings) const;

    // JSONPath queries (jsonpath.cpp). Refused with StoreRefusal (too_large) when the result
    // would be too large or need too much work. A malformed expression finds nothing.
    JsonPathMatches jsonpath_get(const std::string& expression) const;
    JsonPathLocation jsonpath_locate(const std::string& expression) const;

    // The in-memory state as last published; never waits for a writer. Refused (StoreMisuse)
    // inside a writing frame's edit, which reads its scope instead.
    std::shared_ptr<const StoreState> snapshot() const;

    // Rebuilds the provider's keys of agents.defaults.models in `gateway` from these model ids
    // (embedding models left out), `primary_model` carrying the provider's alias. Throws
    // EditRejected when a member on the way is not an object.
    static void update_agents_models(Json& gateway, const std::vector<std::string>& model_ids,
                                     const std::string& primary_model);
    // Creates the containers named by an expression's leading member names and indexes, never
    // its last segment. Throws jsonpath::ParseError for a malformed expression, StoreRefusal
    // (invalid_request) for an index or a depth past what may be created.
    static void ensure_jsonpath_exists(Json& document, std::string_view expression);

    // Fixed at construction.
    const std::string& tarnwick_config_path() const { return tarnwick_config_path_; }
    const std::string& server_config_path() const { return server_config_path_; }
    const std::string& backup_repo_dir() const { return history_->repo_dir(); }
    const std::string& backup_file_path() const { return history_->backup_file_path(); }

    // ----- Operations on the lane (lane_operations.cpp) -----
    // Each runs its synchronous form below (same result, same refusals) on the store's lane;
    // arguments are taken by reference and must live until the task is awaited to its end.

    Task<SyncResult> check_backup();  // the periodic unforced "scheduled-check" synchronisation
    Task<std::optional<std::string>> backup_before_update();  // create_backup
    Task<ApiKeyUpdate> change_api_key(const std::string& api_key);
    Task<ModelChange> change_default_model(const std::string& model_name);
    Task<FallbackChange> change_fallback_models(const std::vector<std::string>& model_names);
    Task<ModelChange> change_memory_search_model(const std::string& model_name);
    Task<ProviderModelsUpdate> write_provider_models(const std::vector<ModelDetail>& models,
                                                     const std::string& api_key);
    Task<ForcedReset> reset_models();  // force_rollback
    Task<ChannelWrite> save_channel(const std::string& platform, const Json& settings);
    Task<ChannelRemoval> remove_channel(const std::string& platform);
    Task<JsonPathWrite> set_at_jsonpath(const std::string& expression, const Json& value, bool create_path);
    Task<RollbackOutcome> roll_back();  // _rollback_to_previous_git_commit
    Task<RestoreOutcome> restore_commit(const std::string& sha);
    Task<RestoreOutcome> restore_previous();
    Task<RestoreOutcome> smart_restore();
    Task<CommitHistoryPage> commit_history_page(std::int64_t page, std::int64_t page_size);
    Task<std::optional<CommitFileVersions>> commit_file(const std::string& sha);

protected:
    // Same as the public constructor with the environment-derived values given explicitly
    // (tests place the default backup directory where they need it).
    ConfigManager(StoreConstants constants, std::optional<std::string> tarnwick_config_path,
                  std::optional<std::string> server_config_path);

    // ----- The synchronous operations: the lane side -----
    // Each takes the store lock for its whole run, and may run git. Once start_lane() was called
    // they refuse (StoreMisuse) anywhere but on the lane; before it (tests, tools without an
    // event loop) they run on the caller's thread.

    // Copies the live gateway file into the backup repository and commits it when it changed.
    SyncResult sync_backup_with_git(BackupReason reason = BackupReason::manual, bool force = false);
    // The reference of a forced "pre-update" synchronisation, or null, for a write that follows
    // as a store operation of its own. Reloads first, like every writing operation, and refuses
    // (StoreRefusal, conflict) while the live gateway file cannot be read.
    std::optional<std::string> create_backup();

    // The provider API key (api_key.cpp): written into server-config.json, the gateway file
    // (provider entry when present, memory-search remote when present, env.vars) and the agent's
    // auth-profiles.json and models.json.
    ApiKeyUpdate update_api_key(const std::string& api_key);

    // The model choices (model_selection.cpp). A name without "/" is taken as a provider model.
    // The first two throw ModelConflict when the default would be among the fallbacks.
    ModelChange set_default_model(const std::string& model_name);
    FallbackChange set_fallback_models(const std::vector<std::string>& model_names);
    ModelChange set_memory_search_model(const std::string& model_name);  // stored as given

    // The catalogue refresh's write (provider_models.cpp): no pre-update backup of its own.
    ProviderModelsUpdate update_provider_models(const std::vector<ModelDetail>& models, const std::string& api_key);

    // The forced model reset (force_rollback.cpp): default vorqa/Kimi-K2.5, no fallbacks,
    // memory search on Qwen3-VL-Embedding-8B.
    ForcedReset force_rollback();

    // Messaging channels (channels.cpp). The set checks the entry it writes, as merged with the
    // reloaded file, and refuses a broken one with StoreRefusal (invalid_request, "Invalid configuration: ...").
    ChannelWrite set_channel_config(const std::string& platform, const Json& settings);
    ChannelRemoval delete_channel_config(const std::string& platform);

    // JSONPath editing (jsonpath.cpp). A set refuses with StoreRefusal: a malformed expression,
    // past a size or depth limit, or replacing the whole configuration by anything but an object
    // (invalid_request); too much work or a result too large (too_large); one that writes
    // nowhere (not_found: nothing saved).
    JsonPathWrite jsonpath_set(const std::string& expression, const Json& value, bool create_path = true);
    // The git rollback, as the JSON editor asks it.
    RollbackOutcome jsonpath_rollback();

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

    // job() on the lane, awaited on the loop; a StoreMisuse before start_lane().
    template <class Job>
    Task<std::invoke_result_t<Job&>> on_lane(Job job);

private:
    friend class StoreFrame;

    // Start-up choices (constructor only).
    std::string find_tarnwick_config() const;
    std::string default_server_config_path() const;
    std::string resolve_backup_repo_dir() const;
    void create_config_directory(const std::string& file_path) const;

    // The store lock, refused (StoreMisuse) off the lane once there is one.
    std::unique_lock<std::mutex> hold_store() const;

    // Marks the thread as running an edit for the mark's life: snapshot() refuses meanwhile.
    class EditMark {
    public:
        EditMark() : previous_(std::exchange(editing_, true)) {}
        ~EditMark() { editing_ = previous_; }
        EditMark(const EditMark&) = delete;
        EditMark& operator=(const EditMark&) = delete;

    private:
        bool previous_;
    };
    static thread_local bool editing_;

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
    // Writes `text`, the serialisation of `config` (the tree just published), then the post-write backup.
    bool save_tarnwick_config_unlocked(const std::string& text, std::shared_ptr<const Json> config);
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
    // The gateway file's bytes that `config` was parsed from or written as: a reload that finds
    // the same bytes takes that tree instead of parsing a large file again (the bytes cost a
    // tenth of the tree's memory; comparing them, less than hashing them).
    struct KnownGatewayText {
        std::string text;
        std::shared_ptr<const Json> config;
    };
    std::optional<KnownGatewayText> known_gateway_text_;

    // Guards only the exchange of the pointer, never any file or git work.
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const StoreState> state_;

    // Last, so that it is gone (its queued operations run) before anything they use.
    std::unique_ptr<async::SerialLane> lane_;
};

}  // namespace tc
