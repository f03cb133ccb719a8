#pragma once
// The frame of every writing operation of the store (see run_write_frame in config_manager.hpp).
// Included by the source files that define writing operations.
#include <functional>
#include <mutex>
#include <utility>

#include "services/config_manager/config_manager.hpp"

namespace tc {

template <class Edit>
WriteResult<edit_value_t<Edit>> ConfigManager::run_write_frame(const WriteOptions& options, Edit&& edit) {
    std::lock_guard lock(mutex_);
    return run_write_frame_unlocked(options, std::forward<Edit>(edit));
}

template <class Edit>
WriteResult<edit_value_t<Edit>> ConfigManager::run_write_frame_unlocked(const WriteOptions& options,
                                                                        Edit&& edit) {
    WriteResult<edit_value_t<Edit>> result;
    // Edits start from what is on disk, and the file's state before them is in the history.
    load_configs_unlocked();
    if (options.pre_update_backup) result.backup_reference = create_backup_unlocked();

    WriteScope scope(tarnwick_config_, server_config_, options, result.backup_reference);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Edit&, WriteScope&>>) {
            std::invoke(edit, scope);
            result.value.emplace();
        } else {
            result.value.emplace(std::invoke(edit, scope));
        }
    } catch (const EditRejected& rejected) {
        result.error = rejected.what();
        return result;
    } catch (const std::exception& error) {
        if (!options.capture_errors) throw;
        result.error = error.what();
        report_failed_edit_unlocked(error);
        return result;
    }
    result.success = save_after_edit_unlocked(scope);
    return result;
}

}  // namespace tc
