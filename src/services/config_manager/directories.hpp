#pragma once
#include <filesystem>
#include <optional>
#include <system_error>
#include <sys/types.h>

namespace tc::store_fs {

// Creates `dir` with its missing parents; an existing directory is fine. The last
// component gets `mode` (then reduced by the umask), the parents the usual mode.
// An empty path is refused. Throws std::filesystem::filesystem_error.
void create_directories(const std::filesystem::path& dir, std::optional<mode_t> mode = std::nullopt);

// The failure meant "you may not" (EACCES or EPERM), rather than anything else.
bool is_permission_error(const std::error_code& code);

}  // namespace tc::store_fs
