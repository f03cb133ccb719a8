#pragma once
// The configuration store: the one owner of the gateway configuration (tarnwick.json) and
// of the server settings (server-config.json), with the git backup of the gateway file.
//
// Locking: one store lock. Every public operation takes it once for its whole run; private
// members whose names end in "_unlocked" expect the caller to hold it and never take it.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/config_manager/constants.hpp"
#include "services/config_manager/server_config.hpp"
#include "services/config_manager/write_frame_types.hpp"
#include "utils/child_process.hpp"
#include "utils/json_io.hpp"

namespace spdlog {
class logger;
}

namespace tc {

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

class ConfigManager {
public:
    // Finds both files, prepares the backup directory, loads and makes the "startup" backup.
    // Throws when a directory it needs cannot be created.
    explicit ConfigManager(std::optional<std::string> tarnwick_config_path = std::nullopt,
                           std::optional<std::string> server_config_path = std::nullopt);

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Copies the live gateway file into the backup repository and commits it when it changed.
    SyncResult sync_backup_with_git(const std::string& reason = std::string(REASON_MANUAL),
                                    bool force = false);
    // The reference of a forced "pre-update" synchronisation, or null.
    std::optional<std::string> create_backup();

    Json get_tarnwick_config() const;
    ServerConfig get_server_config() const;
    std::optional<std::string> get_api_key() const;
    std::optional<std::string> get_default_model() const;
    std::vector<std::string> get_fallback_models() const;
    std::optional<std::string> get_memory_search_model() const;

    // Fixed at construction and only read afterwards, so these two do not take the store
    // lock: the token check runs for every request and must not wait behind a git command.
    std::optional<std::string> get_bearer_token() const;
    bool is_auth_enabled() const;

    ConfigStatus get_status() const;

    // Fixed at construction.
    const std::string& tarnwick_config_path() const { return tarnwick_config_path_; }
    const std::string& server_config_path() const { return server_config_path_; }
    const std::string& backup_repo_dir() const { return backup_repo_dir_; }
    const std::string& backup_file_path() const { return backup_file_path_; }
    const StoreConstants& constants() const { return constants_; }

protected:
    // Same as the public constructor with the environment-derived values given explicitly
    // (tests place the default backup directory where they need it).
    ConfigManager(StoreConstants constants, std::optional<std::string> tarnwick_config_path,
                  std::optional<std::string> server_config_path);

    // The frame of every writing operation, under the store lock:
    //   1. reload both files;
    //   2. unless options.pre_update_backup is false, the forced "pre-update" backup;
    //   3. edit(scope): change scope.gateway / scope.settings, optionally return a value;
    //      throw EditRejected (or call scope.reject) to refuse: nothing is saved;
    //   4. save server-config.json when asked (options.save_settings or scope.save_settings()),
    //      then the gateway file unless scope.keep_gateway_file() was called; both are
    //      attempted, and the gateway save counts only when its post-write backup gives a reference.
    // Any other exception of the edit propagates (nothing saved) unless options.capture_errors.
    // Defined in write_frame.hpp.
    template <class Edit>
    WriteResult<edit_value_t<Edit>> run_write_frame(const WriteOptions& options, Edit&& edit);
    // The same for an operation that already holds the lock (it does more work after the saves).
    template <class Edit>
    WriteResult<edit_value_t<Edit>> run_write_frame_unlocked(const WriteOptions& options, Edit&& edit);

private:
    // Start-up choices (constructor only).
    std::string find_tarnwick_config() const;
    std::string default_server_config_path() const;
    std::string resolve_backup_repo_dir() const;

    // Backup repository.
    ProcessResult run_git_unlocked(const std::vector<std::string>& args, bool check = true) const;
    // A whole git command line without "-C" ("git init <dir>"); always checked.
    ProcessResult run_git_program(const std::vector<std::string>& argv) const;
    std::optional<std::string> get_head_commit_unlocked() const;
    bool ensure_git_backup_repo_unlocked();
    static std::string hash_file(const std::string& path);
    std::optional<std::string> build_backup_reference_unlocked(const std::optional<std::string>& commit) const;
    SyncResult sync_backup_with_git_unlocked(const std::string& reason, bool force);
    std::optional<std::string> create_backup_unlocked();

    // Loading and saving.
    void load_configs_unlocked();
    void load_tarnwick_config_unlocked();
    void load_server_config_unlocked();
    bool save_tarnwick_config_unlocked();
    bool save_server_config_unlocked();
    void register_secrets_unlocked() const;

    // Getters.
    std::optional<std::string> get_api_key_unlocked() const;
    std::optional<std::string> get_default_model_unlocked() const;
    std::vector<std::string> get_fallback_models_unlocked() const;
    std::optional<std::string> get_memory_search_model_unlocked() const;

    // The saving half of the write frame.
    bool save_after_edit_unlocked(const WriteScope& scope);
    void report_failed_edit_unlocked(const std::exception& error) const;

    const StoreConstants constants_;
    std::shared_ptr<spdlog::logger> log_;
    mutable std::mutex mutex_;  // the store lock

    std::string tarnwick_config_path_;
    std::string server_config_path_;
    std::string backup_repo_dir_;
    std::string backup_file_path_;
    std::optional<std::string> bearer_token_;

    std::optional<std::string> last_observed_config_hash_;
    Json tarnwick_config_ = Json::object();
    ServerConfig server_config_;
};

}  // namespace tc
