#pragma once
// What the file manager tells of entries: the content type by suffix, the size of a tree
// and the description record of one entry.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/files/home_paths.hpp"
#include "utils/json_io.hpp"

namespace tc::files {

// "image/jpeg" for photo.JPG; "application/octet-stream" without a known suffix.
std::string get_mime_type(std::string_view path);

// Bytes below a directory: links to directories not entered, other entries counted with
// links followed (a broken link adds nothing). Blocks: call it off the event loop.
std::uint64_t get_directory_size(const HomeRoot& home, const std::filesystem::path& directory);

// The FileInfo record of the entry at `absolute` (inside the home root). Throws
// std::system_error when its status cannot be read.
Json get_file_info(const HomeRoot& home, const std::filesystem::path& absolute);

// The same from an entry's own status (lstat), the status with links followed (none for a
// broken link) and the link's stored text (none when not a link or unreadable): for
// listings that read the status relative to a directory descriptor.
Json file_info_from(std::string name, std::string relative_path, const struct stat& own,
                    const std::optional<struct stat>& followed, std::optional<std::string> link_target);

// YYYY-MM-DDTHH:MM:SS[.ffffff] in local time; the fraction only when not zero.
std::string format_modified(const struct timespec& when);
// The last three octal digits of a mode: "755".
std::string format_permissions(mode_t mode);

}  // namespace tc::files
