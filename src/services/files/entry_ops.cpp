/*
 * Does single-entry acts below the home root: status reads, directory creation, listing and mode
 * changes. Creation walks from a descriptor of the root one component at a time without following
 * links. The mode change acts on a descriptor HomeRoot opened, so a swapped-in link is refused.
 * Failures throw std::system_error carrying errno.
 */
#include "services/files/entry_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace tc::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const fs::path& path, int error) {
    throw std::system_error(error, std::generic_category(), path.string());
}

std::optional<struct stat> status_with(const fs::path& absolute, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(absolute.c_str(), &st) : ::lstat(absolute.c_str(), &st);
    if (rc == 0) return st;
    // Only these two mean there is no such entry; any other failure throws with the path.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_errno(absolute, errno);
}

}  // namespace

std::optional<struct stat> status_followed(const fs::path& absolute) { return status_with(absolute, true); }

std::optional<struct stat> status_own(const fs::path& absolute) { return status_with(absolute, false); }

void make_directories(const HomeRoot& home, const fs::path& absolute) {
    // A path outside the root, or the root itself, needs nothing and returns silently.
    if (!home.contains(absolute) || absolute == home.base()) return;
    UniqueFd current = home.open(home.base(), O_PATH | O_DIRECTORY);
    fs::path walked = home.base();
    // For home /h and /h/a/b, creates and opens a, then creates b inside that descriptor and opens
    // it.
    for (const auto& part : fs::path(home.relative(absolute))) {
        const std::string name = part.string();
        // Empty, "." and ".." components would step off the walked chain, so they are refused.
        if (name.empty() || name == "." || name == "..") throw_errno(absolute, EINVAL);
        walked /= part;
        // An existing entry is accepted; the openat below then checks that it is a directory.
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw_errno(walked, errno);
        const int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // O_NOFOLLOW makes a link in the chain fail with ELOOP, which is reported as not a
        // directory.
        if (next < 0) throw_errno(walked, errno == ELOOP ? ENOTDIR : errno);
        current.reset(next);
    }
}

std::vector<DirectoryChild> list_directory(int dirfd, std::string_view shown) {
    auto refuse = [shown](int error) {
        throw std::system_error(error, std::generic_category(), "Cannot list '" + std::string(shown) + "'");
    };
    // fdopendir takes the descriptor over: it gets a copy of its own.
    const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) refuse(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        ::close(copy);
        refuse(error);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
    ::rewinddir(dir);
    std::vector<DirectoryChild> children;
    for (;;) {
        // readdir signals both the end and a failure with null; only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) refuse(errno);
            return children;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") children.push_back(DirectoryChild{std::string(name), entry->d_type});
    }
}

void set_mode(const HomeRoot& home, const fs::path& absolute, mode_t mode) {
    // chmod has no descriptor form for an O_PATH descriptor; its /proc name is the same
    // inode without a second lookup of the path.
    UniqueFd entry = home.open(absolute, O_PATH);
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) throw_errno(absolute, errno);
    if (S_ISLNK(st.st_mode)) throw_errno(absolute, ELOOP);  // a link swapped in since the check
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(entry.get());
    if (::chmod(by_descriptor.c_str(), mode) != 0) throw_errno(absolute, errno);
}

}  // namespace tc::files
