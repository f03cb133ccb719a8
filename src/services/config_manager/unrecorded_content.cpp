/*
 * Keeps live gateway content that the backup history lacks. When the file's SHA-256 differs from
 * the hash the frame last observed, the file is committed to a timestamped side ref through the
 * frame's git history.
 */
#include "services/config_manager/unrecorded_content.hpp"

#include <chrono>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "services/config_manager/store_frame.hpp"
#include "utils/hashing.hpp"
#include "utils/logging.hpp"
#include "utils/timestamp.hpp"

namespace tc {

namespace fs = std::filesystem;

std::optional<std::string> keep_unrecorded_content_unlocked(StoreFrame& frame, const std::string& live_file) {
    std::error_code ec;
    // A missing or non-regular file leaves nothing to keep, as does a failed check, since the
    // error code is swallowed.
    if (!fs::is_regular_file(live_file, ec)) return std::nullopt;
    if (frame.last_observed_config_hash_unlocked() == sha256_file_hex(live_file)) return std::nullopt;

    GitHistory& git = frame.history_unlocked();
    const auto now = std::chrono::system_clock::now();
    const std::string ref = git.commit_to_side_ref(
        live_file, UNRECORDED_REF_PREFIX + compact_local_timestamp(now),
        "Unrecorded tarnwick.json kept before overwriting it " + iso_local_timestamp(now));
    log::get("config_manager")
        ->warn("The live configuration was not in the backup history; kept it as {} before overwriting it", ref);
    return ref;
}

}  // namespace tc
