#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <sys/types.h>

namespace tc::store_fs {

// Creates `dir` with its missing parents; an existing directory is fine. The last
// component gets `mode` (then reduced by the umask), the parents the usual mode.
// Returns whether it created `dir`. An empty path is refused.
// Throws std::filesystem::filesystem_error.
bool create_directories(const std::filesystem::path& dir, std::optional<mode_t> mode = std::nullopt);

// The failure meant "you may not" (EACCES or EPERM), rather than anything else.
bool is_permission_error(const std::error_code& code);

struct OwnerOnlyOutcome {
    bool was_open = false;   // the directory granted group or other users some access
    bool restricted = false;  // and now it, and everything inside, grants them none
    std::string problem;      // why it could not be restricted (empty when it was, or had no need)
};

// Removes the group and other permission bits from an open directory and from everything
// inside it, recursively, without following symbolic links. Only a directory that this
// process owns is changed. A directory that is already closed to others is left alone.
OwnerOnlyOutcome restrict_to_owner(const std::filesystem::path& dir);

}  // namespace tc::store_fs
