// The non-template half of the write frame: the refusal of an unreadable file, and the saves
// after a completed edit.
#include "services/config_manager/store_frame.hpp"

#include <spdlog/spdlog.h>

namespace tc {

void ConfigManager::refuse_unreadable_tarnwick_config_unlocked() const {
    if (!unreadable_tarnwick_config_) return;
    const std::string reason =
        "tarnwick.json cannot be read (" + *unreadable_tarnwick_config_ + "); fix it or restore a version first";
    log_->warn("Write refused: {}", reason);
    throw StoreRefusal(RefusalKind::conflict, reason);
}

bool ConfigManager::save_after_edit_unlocked(const WriteScope& scope, const std::optional<std::string>& gateway_text) {
    bool saved = true;
    // Both saves are attempted whatever the first one gives; nothing written is undone.
    if (scope.settings_save_requested()) saved = save_server_config_unlocked() && saved;
    if (gateway_text) saved = save_tarnwick_config_unlocked(*gateway_text, snapshot()->tarnwick_config) && saved;
    return saved;
}

void ConfigManager::report_failed_edit_unlocked(const std::exception& error) const {
    log_->error("Configuration edit failed, nothing saved: {}", error.what());
}

}  // namespace tc
