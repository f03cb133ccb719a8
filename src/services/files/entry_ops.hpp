#pragma once
// Small acts on single entries of the home root, each done through descriptors that
// HomeRoot opened, so what was checked is what is changed. All of them block briefly.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/files/home_paths.hpp"

namespace tc::files {

// The entry's status with links followed; none when it does not exist (a broken link does
// not). Other failures throw std::system_error.
std::optional<struct stat> status_followed(const std::filesystem::path& absolute);
// The entry's own status; none when there is no entry of that name.
std::optional<struct stat> status_own(const std::filesystem::path& absolute);

// Creates the directory and every missing one above it, below the home root. Paths at or
// above the root itself need nothing. Throws std::system_error.
void make_directories(const HomeRoot& home, const std::filesystem::path& absolute);

struct DirectoryChild {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN when the file system does not tell
};

// The entries of an open directory (without "." and ".."), read whole before anything
// changes it. A failure throws std::system_error "Cannot list '<shown>'".
std::vector<DirectoryChild> list_directory(int dirfd, std::string_view shown);

// Sets the mode bits (set-id and sticky bits included) of an entry that is not a link.
void set_mode(const HomeRoot& home, const std::filesystem::path& absolute, mode_t mode);

}  // namespace tc::files
