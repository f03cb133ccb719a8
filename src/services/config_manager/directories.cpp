/*
 * Creates the store's directories and closes them to group and other users. create_directories
 * gives only the last component the chosen mode and accepts a directory that appears meanwhile.
 * restrict_to_owner changes the top directory through an open descriptor first. restrict_entries
 * then walks the contents relative to descriptors without following symbolic links, keeping only
 * the first problem it meets.
 */
#include "services/config_manager/directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tc::store_fs {

namespace fs = std::filesystem;

namespace {

constexpr mode_t OTHERS_BITS = 077;

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Closes the group and other bits of everything below an open directory. Records the first
// entry it could not change and carries on with the rest.
void restrict_entries(int dir_fd, const fs::path& shown, std::string& problem) {
    // fdopendir takes over its descriptor and closedir closes it, so a duplicate is listed while
    // dir_fd stays open for the calls below and for the caller to close.
    const int listing_fd = ::dup(dir_fd);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr) {
        if (listing_fd >= 0) ::close(listing_fd);
        if (problem.empty()) problem = describe(shown.string(), errno);
        return;
    }
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = shown / name;
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (problem.empty()) problem = describe(path.string(), errno);
            continue;
        }
        if (S_ISLNK(info.st_mode)) continue;  // the link's target is not ours to change
        if ((info.st_mode & OTHERS_BITS) != 0) {
            // Masking with 07700 keeps the owner and special bits: 0755 becomes 0700, 02775
            // becomes 02700. Another user's entry is only reported.
            if (info.st_uid != self) {
                if (problem.empty()) problem = path.string() + " belongs to another user";
            } else if (::fchmodat(dir_fd, name.c_str(), info.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0) {
                if (problem.empty()) problem = describe("chmod " + path.string(), errno);
            }
        }
        if (!S_ISDIR(info.st_mode)) continue;
        // O_NOFOLLOW makes the open fail if the entry became a link after fstatat, rather than
        // descending into its target.
        const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (problem.empty()) problem = describe(path.string(), errno);
            continue;
        }
        // The same problem string travels down, so the first failure anywhere in the tree is the
        // one reported.
        restrict_entries(child, path, problem);
        ::close(child);
    }
    ::closedir(listing);
}

}  // namespace

bool create_directories(const fs::path& dir, std::optional<mode_t> mode) {
    if (dir.empty()) {
        throw fs::filesystem_error("cannot create directories", dir,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return false;
    if (!mode) return fs::create_directories(dir);
    // "a/b/" names the directory "a/b".
    const fs::path target = dir.has_filename() ? dir : dir.parent_path();
    const fs::path parent = target.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    if (::mkdir(target.c_str(), *mode) != 0) {
        const int error = errno;
        // EEXIST from a directory counts as not created; EEXIST from anything else throws.
        if (error == EEXIST && fs::is_directory(dir, ec)) return false;  // made meanwhile by someone else
        throw fs::filesystem_error("cannot create directory", dir,
                                   std::error_code(error, std::generic_category()));
    }
    return true;
}

bool is_permission_error(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

OwnerOnlyOutcome restrict_to_owner(const fs::path& dir) {
    OwnerOnlyOutcome outcome;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        outcome.problem = describe(dir.string(), errno);
        return outcome;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        outcome.problem = describe(dir.string(), errno);
    } else if ((info.st_mode & OTHERS_BITS) != 0) {
        // was_open stays true even when the change below fails, so an open directory that stayed
        // open is told apart from one never open.
        outcome.was_open = true;
        if (info.st_uid != ::geteuid()) {
            outcome.problem = "it belongs to another user";
        } else if (::fchmod(fd, info.st_mode & 07700) != 0) {
            outcome.problem = describe("chmod " + dir.string(), errno);
        } else {
            // The directory is closed first: nothing inside is reachable from now on.
            restrict_entries(fd, dir, outcome.problem);
            // True only when the directory and every entry below it changed without a problem.
            outcome.restricted = outcome.problem.empty();
        }
    }
    ::close(fd);
    return outcome;
}

}  // namespace tc::store_fs
