#pragma once
// What the files of the endpoint groups' store operations use of the store: the writing frame,
// one hold of the store lock for several steps, and the parts of the store a writer may use
// while it holds the lock. See the group layout at the top of config_manager.hpp.
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/store_refusal.hpp"
#include "services/config_manager/write_frame_types.hpp"

namespace tc {

class StoreFrame {
public:
    explicit StoreFrame(ConfigManager& store) : store_(store) {}

    // The frame of every writing operation, under the store lock:
    //   1. reload both files; when the gateway file is there but cannot be read (not JSON, not
    //      an object, too large), refuse with StoreRefusal (conflict): its in-memory copy is an
    //      empty object, and saving that would replace everything the file holds;
    //   2. unless options.pre_update_backup is false, the forced "pre-update" backup;
    //   3. edit(scope) on copies of the gateway configuration and the server settings; it may
    //      return a value, and throws EditRejected (or calls scope.reject) to refuse;
    //   4. when the edit completed and the gateway file is to be written, its text is made;
    //      text larger than the store reads is refused with StoreRefusal (too_large); then the
    //      copies become the in-memory state (kept even when a save below fails, until the next
    //      reload); a refused or failed edit changes nothing;
    //   5. save server-config.json when asked (options.save_settings or scope.save_settings()),
    //      then the gateway file unless scope.keep_gateway_file() was called; both are attempted,
    //      and the gateway save counts only when its post-write backup gives a reference.
    // Any other exception of the edit propagates (nothing changed) unless options.capture_errors;
    // a StoreRefusal or a StoreMisuse always propagates. The edit reads the scope's copies: the
    // store's getters refuse (StoreMisuse) while it runs.
    template <class Edit>
    WriteResult<edit_value_t<Edit>> write(const WriteOptions& options, Edit&& edit) {
        const auto lock = store_.hold_store();
        return write_unlocked(options, std::forward<Edit>(edit));
    }

    // Both take the store lock: refused (StoreMisuse) off the store's lane once it is started.

    // Runs work(*this) under one hold of the store lock, for an operation of several steps
    // (a restore runs git, rewrites the file, reloads and records the reference).
    template <class Work>
    decltype(auto) locked(Work&& work) {
        const auto lock = store_.hold_store();
        return std::invoke(std::forward<Work>(work), *this);
    }

    std::shared_ptr<const StoreState> snapshot() const { return store_.snapshot(); }

    // The members below expect the store lock to be held (inside locked() or an edit).
    template <class Edit>
    WriteResult<edit_value_t<Edit>> write_unlocked(const WriteOptions& options, Edit&& edit);
    GitHistory& history_unlocked() { return *store_.history_; }
    void load_configs_unlocked() { store_.load_configs_unlocked(); }
    SyncResult sync_backup_with_git_unlocked(BackupReason reason, bool force) {
        return store_.sync_backup_with_git_unlocked(reason, force);
    }
    std::optional<std::string> create_backup_unlocked() { return store_.create_backup_unlocked(); }
    // SHA-256 of the live file as last backed up (or restored from the history); null before.
    const std::optional<std::string>& last_observed_config_hash_unlocked() const {
        return store_.last_observed_config_hash_;
    }
    // The live file now holds content of the history: unforced checks leave it alone.
    void set_last_observed_config_hash_unlocked(std::string hash) {
        store_.last_observed_config_hash_ = std::move(hash);
    }
    // Records `reference` as last_backup_path and writes server-config.json; a failed save is
    // logged there and reported as false.
    bool record_backup_reference_unlocked(std::optional<std::string> reference) {
        const std::shared_ptr<const StoreState> current = store_.snapshot();
        ServerConfig settings = current->server_config;
        settings.last_backup_path = std::move(reference);
        store_.publish_unlocked(current->tarnwick_config, std::move(settings));
        return store_.save_server_config_unlocked();
    }

private:
    ConfigManager& store_;
};

template <class Edit>
WriteResult<edit_value_t<Edit>> StoreFrame::write_unlocked(const WriteOptions& options, Edit&& edit) {
    WriteResult<edit_value_t<Edit>> result;
    // Edits start from what is on disk, and the file's state before them is in the history.
    store_.load_configs_unlocked();
    store_.refuse_unreadable_tarnwick_config_unlocked();
    if (options.pre_update_backup) result.backup_reference = store_.create_backup_unlocked();

    // The edit works on copies, so a refused or failed edit leaves nothing behind.
    const std::shared_ptr<const StoreState> before = store_.snapshot();
    Json gateway = *before->tarnwick_config;
    ServerConfig settings = before->server_config;
    WriteScope scope(gateway, settings, options, result.backup_reference);
    try {
        const ConfigManager::EditMark editing;  // the getters refuse while the edit runs
        if constexpr (std::is_void_v<std::invoke_result_t<Edit&, WriteScope&>>) {
            std::invoke(edit, scope);
            result.value.emplace();
        } else {
            result.value.emplace(std::invoke(edit, scope));
        }
    } catch (const EditRejected& rejected) {
        result.error = rejected.what();
        return result;
    } catch (const StoreRefusal&) {
        throw;
    } catch (const StoreMisuse&) {
        throw;
    } catch (const std::exception& error) {
        if (!options.capture_errors) throw;
        result.error = error.what();
        store_.report_failed_edit_unlocked(error);
        return result;
    }
    // Serialised once, here, so that a file too large to read back is refused before anything changes.
    std::optional<std::string> gateway_text;
    if (scope.gateway_save_requested()) gateway_text = store_.serialize_tarnwick_config(gateway);
    store_.publish_unlocked(std::make_shared<const Json>(std::move(gateway)), std::move(settings));
    result.success = store_.save_after_edit_unlocked(scope, gateway_text);
    return result;
}

}  // namespace tc
