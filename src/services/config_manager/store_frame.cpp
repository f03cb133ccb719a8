// The non-template half of the write frame: the saves after a completed edit.
#include "services/config_manager/store_frame.hpp"

#include <spdlog/spdlog.h>

namespace tc {

bool ConfigManager::save_after_edit_unlocked(const WriteScope& scope) {
    bool saved = true;
    // Both saves are attempted whatever the first one gives; nothing written is undone.
    if (scope.settings_save_requested()) saved = save_server_config_unlocked() && saved;
    if (scope.gateway_save_requested()) saved = save_tarnwick_config_unlocked() && saved;
    return saved;
}

void ConfigManager::report_failed_edit_unlocked(const std::exception& error) const {
    log_->error("Configuration edit failed, nothing saved: {}", error.what());
}

}  // namespace tc
