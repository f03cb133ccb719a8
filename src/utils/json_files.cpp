// Whole-file reads and atomic replacement of files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "utils/hashing.hpp"
#include "json_io.hpp"

namespace tc::json_io {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Closes now and reports the error, since a failed close can mean lost data.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Follows a chain of symbolic links so the final file is replaced, not the link.
fs::path resolve_links(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) throw std::system_error(error, "cannot write " + path.string());
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw_errno(ELOOP, "cannot write " + path.string());
}

std::string random_suffix() { return random_hex(6); }

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

constexpr std::size_t SUFFIX_LENGTH = 12;  // random_suffix(): six bytes in hexadecimal

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Temporaries of `prefix` in `directory` that no writer holds: a process killed between
// creating its temporary and the rename leaves one, and nothing else would ever remove it.
// A writer holds its temporary's lock from creation until after the rename, so a temporary
// that can be locked has been abandoned.
void remove_abandoned_temporaries_of(const fs::path& directory, const std::string& prefix) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    std::vector<fs::path> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + SUFFIX_LENGTH && name.starts_with(prefix)) candidates.push_back(directory / name);
    }
    ::closedir(listing);
    for (const fs::path& candidate : candidates) {
        FileDescriptor file(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0 || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat opened {}, named {};
        // Still the file that was locked (not replaced meanwhile), and a regular file.
        if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || ::lstat(candidate.c_str(), &named) != 0 ||
            !same_file(opened, named)) {
            continue;
        }
        ::unlink(candidate.c_str());
    }
}

void sync_directory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // best effort: the rename itself has happened
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw_errno(errno, "cannot read " + path.string());
    const auto too_large = [&] {
        throw_errno(EFBIG, "cannot read " + path.string() + " (over " + std::to_string(max_bytes) + " bytes)");
    };
    struct stat info {};
    std::string content;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) too_large();
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot read " + path.string());
        }
        if (n == 0) break;
        // A file that grows while it is read, or one that is not a regular file.
        if (static_cast<std::size_t>(n) > max_bytes - content.size()) too_large();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

Json read_file(const std::filesystem::path& path, int max_depth) {
    return parse(read_text_file(path), max_depth);
}

void remove_abandoned_temporaries(const std::filesystem::path& path) {
    fs::path target;
    try {
        target = resolve_links(path);
    } catch (const std::system_error&) {
        return;
    }
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    remove_abandoned_temporaries_of(directory, "." + target.filename().string() + ".tmp-");
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<mode_t> mode, std::optional<mode_t> new_file_mode) {
    const std::string what = "cannot write " + path.string();
    const fs::path target = resolve_links(path);
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");

    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (!mode && !exists) mode = new_file_mode;

    // Created 0600 when a mode will be set, so the file is never open to others, even
    // before fchmod; otherwise 0666 and the kernel applies the umask.
    const mode_t create_mode = (mode || exists) ? 0600 : 0666;
    // A hidden name beside the target, so the rename stays within one file system.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".tmp-";
    remove_abandoned_temporaries_of(directory, prefix);
    fs::path temporary;
    int fd = -1;
    // Held from creation until after the rename: a locked temporary is one being written.
    FileDescriptor held;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = directory / (prefix + random_suffix());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) throw_errno(errno, what);
        if (fd < 0) continue;
        // Another writer's sweep may have taken it for abandoned before the lock was in
        // place; then it is no longer at its name, and a new one is made.
        struct stat opened {}, named {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0 || ::lstat(temporary.c_str(), &named) != 0 ||
            !same_file(opened, named)) {
            ::close(fd);
            fd = -1;
            continue;
        }
        held = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    if (fd < 0) throw_errno(EEXIST, what);
    FileDescriptor file(fd);

    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        throw_errno(error, what);
    };

    if (mode) {
        if (::fchmod(fd, *mode) != 0) fail(errno);
    } else if (exists) {
        if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
            ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
            fail(errno);
        }
        // After fchown, which may clear set-id bits.
        if (::fchmod(fd, existing.st_mode & 07777) != 0) fail(errno);
    }

    if (const int error = write_all(fd, content)) fail(error);
    if (::fsync(fd) != 0) fail(errno);
    if (const int error = file.close()) fail(error);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);
    sync_directory(directory);
}

}  // namespace tc::json_io
