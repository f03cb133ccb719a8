#pragma once
#include <string_view>

namespace tc {

// Why the gateway file is backed up; the text goes into the commit message.
enum class BackupReason {
    startup,          // the store's construction; forced
    scheduled_check,  // the periodic check; unforced
    pre_update,       // before a writing operation edits; forced
    post_api_write,   // after the gateway file was written; forced
    manual,           // a caller that names no reason
};

constexpr std::string_view backup_reason_text(BackupReason reason) {
    switch (reason) {
        case BackupReason::startup: return "startup";
        case BackupReason::scheduled_check: return "scheduled-check";
        case BackupReason::pre_update: return "pre-update";
        case BackupReason::post_api_write: return "post-api-write";
        case BackupReason::manual: break;
    }
    return "manual";
}

}  // namespace tc
