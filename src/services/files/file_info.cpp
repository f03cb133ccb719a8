#include "services/files/file_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace tc::files {

namespace {

struct MimeEntry {
    std::string_view suffix;
    std::string_view type;
};

constexpr std::array<MimeEntry, 5> MIME_TYPES{{
    {".pdf", "application/pdf"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".heic", "image/heic"},
}};

constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";

// The last component of a path text; trailing slashes do not make an empty component.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- directory size ----

// Directories deeper than this below the walk's current one give their descriptors back;
// a climb back up reopens them through "..". The walk thus holds a bounded number of
// descriptors however deep the tree goes (the open-file limit is no depth cap).
constexpr std::size_t MAX_OPEN_LEVELS = 64;

struct Level {
    UniqueFd fd;  // closed while the walk is far below this level
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> subdirectories;
    std::size_t next = 0;
};

// The outcome of reading one entry's status with links followed.
enum class Followed { present, absent, failed };

Followed stat_followed(int dirfd, const char* name, struct stat& st) {
    if (::fstatat(dirfd, name, &st, 0) == 0) return Followed::present;
    // A link whose target is missing, loops, or runs through a non-directory leads to no
    // entry: nothing to count. Any other failure ends the walk.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Followed::absent;
    return Followed::failed;
}

// Lists the directory of `level`: counts every non-directory entry into `total` and keeps
// the names of the real subdirectories for the walk to enter. False when a status read
// failed in a way that ends the walk. A directory that cannot be listed holds nothing.
bool list_level(Level& level, std::uint64_t& total) {
    const int reading_fd = ::fcntl(level.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (reading_fd < 0) return true;
    DIR* dir = ::fdopendir(reading_fd);
    if (dir == nullptr) {
        ::close(reading_fd);
        return true;
    }
    const int fd = level.fd.get();
    bool keep_going = true;
    while (keep_going) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;  // the end, or a listing error: what was read counts
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        unsigned char type = entry->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone since the listing
                keep_going = false;
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
            level.subdirectories.emplace_back(name);
            continue;
        }
        switch (stat_followed(fd, name, st)) {
        case Followed::present:
            // A link to a directory is neither entered nor counted.
            if (!S_ISDIR(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
            break;
        case Followed::absent:
            break;
        case Followed::failed:
            keep_going = false;
            break;
        }
    }
    ::closedir(dir);
    return keep_going;
}

// Opens `name` below `parent` as a directory without following a link. Fills the level's
// identity; an empty level when it cannot be opened.
Level open_level(int parent, const std::string& name) {
    Level level;
    level.fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (level.fd && ::fstat(level.fd.get(), &st) == 0) {
        level.dev = st.st_dev;
        level.ino = st.st_ino;
    } else {
        level.fd.reset();
    }
    return level;
}

}  // namespace

std::string get_mime_type(std::string_view path) {
    const std::string_view name = last_component(path);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(DEFAULT_MIME_TYPE);
    std::string suffix(name.substr(dot));
    for (char& c : suffix) c = ascii_lower(c);
    for (const auto& entry : MIME_TYPES) {
        if (entry.suffix == suffix) return std::string(entry.type);
    }
    return std::string(DEFAULT_MIME_TYPE);
}

// Top-down walk over an explicit stack of levels (never recursion on the C++ stack). Each
// level is listed whole when entered: its non-directories are counted at once and its
// subdirectories are kept by name, so a level needs its descriptor only to open the next
// subdirectory. Only the deepest MAX_OPEN_LEVELS levels keep a descriptor; a level above
// them is reopened through ".." of its child when the walk climbs back, and the walk ends
// there if that is no longer the same directory (it was moved meanwhile).
std::uint64_t get_directory_size(const HomeRoot& home, const std::filesystem::path& directory) {
    std::uint64_t total = 0;
    std::vector<Level> stack;
    {
        Level top;
        try {
            top.fd = home.open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        } catch (const std::system_error&) {
            return 0;  // cannot be listed
        }
        struct stat st {};
        if (::fstat(top.fd.get(), &st) != 0) return 0;
        top.dev = st.st_dev;
        top.ino = st.st_ino;
        if (!list_level(top, total)) return total;
        stack.push_back(std::move(top));
    }

    while (!stack.empty()) {
        Level& current = stack.back();
        if (current.next == current.subdirectories.size()) {
            Level finished = std::move(stack.back());
            stack.pop_back();
            if (stack.empty()) break;
            Level& parent = stack.back();
            if (!parent.fd) {
                parent.fd.reset(::openat(finished.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                struct stat st {};
                if (!parent.fd || ::fstat(parent.fd.get(), &st) != 0 || st.st_dev != parent.dev ||
                    st.st_ino != parent.ino) {
                    return total;
                }
            }
            continue;
        }
        const std::string& name = current.subdirectories[current.next++];
        Level child = open_level(current.fd.get(), name);
        if (!child.fd) continue;  // cannot be listed: skipped
        const bool keep_going = list_level(child, total);
        if (!keep_going) return total;
        stack.push_back(std::move(child));
        if (stack.size() > MAX_OPEN_LEVELS) stack[stack.size() - 1 - MAX_OPEN_LEVELS].fd.reset();
    }
    return total;
}

Json file_info_from(std::string name, std::string relative_path, const struct stat& own,
                    const std::optional<struct stat>& followed, std::optional<std::string> link_target) {
    const bool is_symlink = S_ISLNK(own.st_mode);
    Json info;
    info["name"] = std::move(name);
    info["path"] = std::move(relative_path);
    info["is_dir"] = followed.has_value() && S_ISDIR(followed->st_mode);
    info["is_symlink"] = is_symlink;
    info["symlink_target"] = (is_symlink && link_target) ? Json(std::move(*link_target)) : Json(nullptr);
    info["size"] = (followed.has_value() && S_ISREG(followed->st_mode))
                       ? Json(static_cast<std::int64_t>(own.st_size))
                       : Json(nullptr);
    info["modified"] = format_modified(own.st_mtim);
    info["permissions"] = format_permissions(own.st_mode);
    return info;
}

Json get_file_info(const HomeRoot& home, const std::filesystem::path& absolute) {
    const std::string relative_path = home.relative(absolute);
    struct stat own {};
    std::optional<struct stat> followed;
    std::optional<std::string> link_target;

    if (relative_path == ".") {
        // The home root: a resolved directory, no link to tell apart.
        const UniqueFd fd = home.open(absolute, O_PATH | O_DIRECTORY);
        if (::fstat(fd.get(), &own) != 0) throw std::system_error(errno, std::generic_category(), absolute.string());
        followed = own;
    } else {
        const UniqueFd parent = home.open_parent(absolute);
        const std::string name = absolute.filename().string();
        if (::fstatat(parent.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::system_error(errno, std::generic_category(), absolute.string());
        }
        if (!S_ISLNK(own.st_mode)) {
            followed = own;
        } else {
            struct stat target {};
            if (::fstatat(parent.get(), name.c_str(), &target, 0) == 0) followed = target;
            std::string text(static_cast<std::size_t>(own.st_size > 0 ? own.st_size : 0) + 1, '\0');
            for (;;) {
                const ssize_t length = ::readlinkat(parent.get(), name.c_str(), text.data(), text.size());
                if (length < 0) break;
                if (static_cast<std::size_t>(length) < text.size()) {
                    text.resize(static_cast<std::size_t>(length));
                    link_target = std::move(text);
                    break;
                }
                text.resize(text.size() * 2);  // the link grew since its status was read
            }
        }
    }
    return file_info_from(absolute.filename().string(), relative_path, own, followed, std::move(link_target));
}

std::string format_modified(const struct timespec& when) {
    const std::time_t seconds = when.tv_sec;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const long microseconds = when.tv_nsec / 1000;
    if (microseconds != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06ld", microseconds);
    }
    return std::string(text, static_cast<std::size_t>(length));
}

std::string format_permissions(mode_t mode) {
    char text[8];
    const int length = std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace tc::files
