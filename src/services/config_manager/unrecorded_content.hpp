#pragma once
// Before a restore or a rollback overwrites the live gateway file, content that never reached
// the backup history is kept as a commit on a side ref, so overwriting it loses nothing.
#include <optional>
#include <string>

namespace tc {

class StoreFrame;

inline constexpr const char* UNRECORDED_REF_PREFIX = "refs/unrecorded/";

// When the live file's SHA-256 differs from the last backed-up one, commits its content (parent:
// HEAD) to refs/unrecorded/<YYYYmmddTHHMMSS> without moving the branch, logs a warning naming
// the ref and returns it. Null when there is nothing to keep. Expects the store lock to be held;
// throws when git fails.
std::optional<std::string> keep_unrecorded_content_unlocked(StoreFrame& frame, const std::string& live_file);

}  // namespace tc
