// Removing, copying and moving entries, every step relative to a directory descriptor.
//
// The entry a request names is reached through HomeRoot, which walks from the home root's
// descriptor without following links. Inside a tree each child is opened with
// openat(..., O_NOFOLLOW) from its parent's descriptor, so an entry replaced by a link
// while the work runs makes that step fail instead of leading somewhere else. The one
// place where links are followed on purpose (a copy) resolves the link's target to an
// absolute path, checks it lies inside the home root and opens it through HomeRoot again.
// Special files (pipes, sockets, devices) are never opened: a pipe would block the copy.
#include "services/files/tree_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "utils/unique_fd.hpp"
#include "services/files/entry_ops.hpp"
#include "services/files/files_log.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;

// Each level of a tree holds one descriptor open (two while copying); deeper trees are
// refused rather than running the process out of descriptors or stack.
constexpr int MAX_TREE_DEPTH = 256;
constexpr std::size_t COPY_BUFFER_BYTES = 256 * 1024;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string in_quotes(const std::string& path) { return "'" + path + "'"; }

// Opens `name` below `dirfd`, never following a link in its place.
UniqueFd open_at(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// False when the entry does not exist; throws for any other failure.
bool stat_at(int dirfd, const std::string& name, struct stat& st, const std::string& shown) {
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    fail(errno, "Cannot read the status of " + in_quotes(shown));
}

struct stat stat_fd(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno, "Cannot read the status of " + in_quotes(shown));
    return st;
}

using Child = DirectoryChild;


std::string child_path(const std::string& parent, const std::string& name) {
    return parent.empty() || parent == "." ? name : parent + "/" + name;
}

// Equal to `base` or below it, by whole components.
bool is_within(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

void check_depth(int depth, const std::string& shown) {
    if (depth > MAX_TREE_DEPTH) {
        throw std::runtime_error("Directory tree deeper than " + std::to_string(MAX_TREE_DEPTH) +
                                 " levels at " + in_quotes(shown));
    }
}

// The last component of a path that one of the resolutions returned; never "", "." or "..".
std::string last_component(const fs::path& absolute) {
    std::string name = absolute.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw std::runtime_error("Not a path to an entry: " + in_quotes(absolute.string()));
    }
    return name;
}

// ---- removal ---------------------------------------------------------------------------

void remove_directory(int parent, const std::string& name, const std::string& shown, int depth);

void remove_children(int dirfd, const std::string& shown, int depth) {
    for (const Child& child : list_directory(dirfd, shown)) {
        const std::string child_shown = child_path(shown, child.name);
        bool is_dir = child.type == DT_DIR;
        if (child.type == DT_UNKNOWN) {
            struct stat st {};
            if (!stat_at(dirfd, child.name, st, child_shown)) continue;  // gone meanwhile
            is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            remove_directory(dirfd, child.name, child_shown, depth + 1);
        } else if (::unlinkat(dirfd, child.name.c_str(), 0) != 0 && errno != ENOENT) {
            fail(errno, "Cannot remove " + in_quotes(child_shown));
        }
    }
}

void remove_directory(int parent, const std::string& name, const std::string& shown, int depth) {
    check_depth(depth, shown);
    {
        // O_NOFOLLOW: a directory replaced by a link after the listing is not entered.
        UniqueFd dir = open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!dir) {
            if (errno == ENOENT) return;
            fail(errno, "Cannot open " + in_quotes(shown));
        }
        remove_children(dir.get(), shown, depth);
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail(errno, "Cannot remove " + in_quotes(shown));
    }
}

// ---- copying ---------------------------------------------------------------------------

using Identity = std::pair<dev_t, ino_t>;

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct CopyJob {
    const HomeRoot& home;
    // A copy follows links inside the tree; a move between file systems recreates them.
    bool follow_links;
    // Source directories on the path from the top to the one being copied: meeting one
    // again means a link loop.
    std::set<Identity> on_path;
    // Directories this copy created: meeting one among the sources means the copy is
    // reading its own output.
    std::set<Identity> created;
    LeftOutLines left_out{"Copy"};
};

// How an entry of a copy is named in messages: its path in the source (through the links
// that led there) and in the destination, both relative to the home root.
struct Shown {
    std::string from;
    std::string to;

    Shown child(const std::string& name) const { return {child_path(from, name), child_path(to, name)}; }
};

void copy_data(int in, int out, const struct stat& source, const Shown& shown) {
    bool kernel_copy = true;
    bool copied_any = false;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) {
                copied_any = true;
                continue;
            }
            if (n == 0 && (copied_any || source.st_size == 0)) return;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF) {
                fail(errno, "Cannot copy " + in_quotes(shown.from) + " to " + in_quotes(shown.to));
            }
            // Not supported between these files (or a first read of nothing from a file
            // that says it has content): copy through a buffer from the current offsets.
            kernel_copy = false;
            buffer = std::make_unique<char[]>(COPY_BUFFER_BYTES);
        }
        const ssize_t got = ::read(in, buffer.get(), COPY_BUFFER_BYTES);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno, "Cannot read " + in_quotes(shown.from));
        }
        if (got == 0) return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail(errno, "Cannot write " + in_quotes(shown.to));
            }
            done += put;
        }
    }
}

void set_times(int fd, const struct stat& source, const std::string& shown) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd, times) != 0) fail(errno, "Cannot set the times of " + in_quotes(shown));
}

void set_mode(int fd, const struct stat& source, const std::string& shown) {
    if (::fchmod(fd, source.st_mode & 07777) != 0) fail(errno, "Cannot set the mode of " + in_quotes(shown));
}

// The regular file open as `in` (status `source`) to `name` below `dirfd`, creating it or
// replacing the content of a regular file there; mode and times follow the source.
void copy_file(int in, const struct stat& source, int dirfd, const std::string& name, const Shown& shown) {
    const auto same_file = [&] {
        return std::runtime_error("Source and destination are the same file: " + in_quotes(shown.to));
    };
    struct stat existing {};
    if (stat_at(dirfd, name, existing, shown.to)) {
        if (!S_ISREG(existing.st_mode)) {
            fail(S_ISDIR(existing.st_mode) ? EISDIR : EEXIST, "Cannot copy to " + in_quotes(shown.to));
        }
        if (identity_of(existing) == identity_of(source)) throw same_file();
    }
    // Not truncated on open: the check below must come first. O_NONBLOCK keeps a pipe
    // swapped in from blocking the open; it changes nothing for regular files.
    UniqueFd out = open_at(dirfd, name, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
    if (!out) fail(errno, "Cannot create " + in_quotes(shown.to));
    const struct stat opened = stat_fd(out.get(), shown.to);
    if (!S_ISREG(opened.st_mode)) fail(EEXIST, "Cannot copy to " + in_quotes(shown.to));
    if (identity_of(opened) == identity_of(source)) throw same_file();
    if (::ftruncate(out.get(), 0) != 0) fail(errno, "Cannot write " + in_quotes(shown.to));
    copy_data(in, out.get(), source, shown);
    set_mode(out.get(), source, shown.to);
    set_times(out.get(), source, shown.to);
    if (::close(out.release()) != 0 && errno != EINTR) fail(errno, "Cannot write " + in_quotes(shown.to));
}

// A regular file opened for reading without blocking on a pipe swapped in: the status of
// what was opened decides, then reads block again.
UniqueFd open_regular(UniqueFd fd, struct stat& st, const std::string& shown) {
    st = stat_fd(fd.get(), shown);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file: " + in_quotes(shown));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void copy_directory(CopyJob& job, int src, const fs::path& src_absolute, int dst_parent, const std::string& dst_name,
                    const Shown& shown, int depth);

// A link or a special file recreated as itself (moves between file systems only).
void recreate_node(int src_dir, const std::string& name, int dst_dir, const std::string& dst_name, const struct stat& st,
                   const Shown& shown) {
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlinkat(src_dir, name.c_str(), target.data(), target.size());
        if (length < 0) fail(errno, "Cannot read the link " + in_quotes(shown.from));
        if (static_cast<std::size_t>(length) >= target.size()) {
            fail(ENAMETOOLONG, "Cannot read the link " + in_quotes(shown.from));
        }
        target.resize(static_cast<std::size_t>(length));
        if (::symlinkat(target.c_str(), dst_dir, dst_name.c_str()) != 0) {
            fail(errno, "Cannot create " + in_quotes(shown.to));
        }
    } else {
        if (::mknodat(dst_dir, dst_name.c_str(), st.st_mode, st.st_rdev) != 0) {
            fail(errno, "Cannot create " + in_quotes(shown.to));
        }
        // The mode given to mknodat passes through the umask.
        ::fchmodat(dst_dir, dst_name.c_str(), st.st_mode & 07777, 0);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(dst_dir, dst_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A link inside a copied tree, followed: its target's content lands under the link's name.
void copy_link_target(CopyJob& job, const fs::path& link, const std::string& name, int dst, const Shown& shown,
                      int depth) {
    fs::path resolved;
    try {
        resolved = job.home.resolve_path(link.string());
    } catch (const http::HttpError&) {
        if (job.left_out.admit()) files_log()->warn("Copy leaves out {}: its link leads outside the home directory", for_log(shown.from));
        return;
    }
    // O_PATH reads the target's type without opening it: a pipe is never opened.
    UniqueFd target;
    try {
        target = job.home.open(resolved, O_PATH | O_NOFOLLOW);
    } catch (const std::system_error& error) {
        fail(error.code().value(), "Cannot copy the link " + in_quotes(shown.from));
    }
    struct stat st = stat_fd(target.get(), shown.from);
    // The resolution gives up on a chain of links that never ends.
    if (S_ISLNK(st.st_mode)) fail(ELOOP, "Cannot copy the link " + in_quotes(shown.from));
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!dir) fail(errno, "Cannot open " + in_quotes(shown.from));
        return copy_directory(job, dir.get(), resolved, dst, name, shown, depth + 1);
    }
    if (!S_ISREG(st.st_mode)) {
        if (job.left_out.admit()) files_log()->warn("Copy leaves out {}: its link leads to a special file", for_log(shown.from));
        return;
    }
    const Identity expected = identity_of(st);
    UniqueFd file = open_regular(job.home.open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), st, shown.from);
    if (identity_of(st) != expected) fail(ENOENT, "Cannot copy " + in_quotes(shown.from) + ": it changed meanwhile");
    copy_file(file.get(), st, dst, name, shown);
}

// One entry of a source directory to the same name in the destination directory.
void copy_child(CopyJob& job, int src, const fs::path& src_absolute, const std::string& name, int dst,
                const Shown& shown, int depth) {
    struct stat st {};
    if (!stat_at(src, name, st, shown.from)) return;  // removed since the listing
    if (S_ISLNK(st.st_mode)) {
        if (job.follow_links) return copy_link_target(job, src_absolute / name, name, dst, shown, depth);
        return recreate_node(src, name, dst, name, st, shown);
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir = open_at(src, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!dir) fail(errno, "Cannot open " + in_quotes(shown.from));
        return copy_directory(job, dir.get(), src_absolute / name, dst, name, shown, depth + 1);
    }
    if (S_ISREG(st.st_mode)) {
        UniqueFd raw = open_at(src, name, O_RDONLY | O_NONBLOCK);
        if (!raw) fail(errno, "Cannot open " + in_quotes(shown.from));
        UniqueFd file = open_regular(std::move(raw), st, shown.from);
        return copy_file(file.get(), st, dst, name, shown);
    }
    if (!job.follow_links) return recreate_node(src, name, dst, name, st, shown);
    if (job.left_out.admit()) files_log()->warn("Copy leaves out {}: not a regular file or directory", for_log(shown.from));
}

void copy_directory(CopyJob& job, int src, const fs::path& src_absolute, int dst_parent, const std::string& dst_name,
                    const Shown& shown, int depth) {
    check_depth(depth, shown.from);
    const struct stat st = stat_fd(src, shown.from);
    const Identity id = identity_of(st);
    if (job.created.count(id) != 0) {
        throw std::runtime_error("Cannot copy a directory into itself: " + in_quotes(shown.from));
    }
    if (!job.on_path.insert(id).second) throw std::runtime_error("Link loop at " + in_quotes(shown.from));

    // Created owner-writable; the source's mode is applied once the content is in.
    if (::mkdirat(dst_parent, dst_name.c_str(), 0700) != 0) fail(errno, "Cannot create " + in_quotes(shown.to));
    UniqueFd dst = open_at(dst_parent, dst_name, O_RDONLY | O_DIRECTORY);
    if (!dst) fail(errno, "Cannot open " + in_quotes(shown.to));
    job.created.insert(identity_of(stat_fd(dst.get(), shown.to)));

    for (const Child& child : list_directory(src, shown.from)) {
        copy_child(job, src, src_absolute, child.name, dst.get(), shown.child(child.name), depth);
    }
    job.on_path.erase(id);
    set_mode(dst.get(), st, shown.to);
    set_times(dst.get(), st, shown.to);
}

// A directory of the home root, opened O_PATH: the place that receives an entry.
UniqueFd open_directory(const HomeRoot& home, const fs::path& absolute) {
    return home.open(absolute, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

struct Place {
    UniqueFd dir;
    std::string name;
    fs::path absolute;
};

// Where an entry named `own_name` goes for `destination`: inside it when it is an existing
// directory, else at it. `inside` tells which.
Place place_for(const HomeRoot& home, const fs::path& destination, const std::string& own_name, bool& inside) {
    if (destination == home.base()) {
        inside = true;
        return Place{open_directory(home, destination), own_name, destination / own_name};
    }
    UniqueFd parent = home.open_parent(destination);
    const std::string name = last_component(destination);
    struct stat st {};
    inside = stat_at(parent.get(), name, st, home.relative(destination)) && S_ISDIR(st.st_mode);
    if (!inside) return Place{std::move(parent), name, destination};
    UniqueFd dir = open_at(parent.get(), name, O_PATH | O_DIRECTORY);
    if (!dir) fail(errno, "Cannot open " + in_quotes(home.relative(destination)));
    return Place{std::move(dir), own_name, destination / own_name};
}

// The entry `name` below `src_parent` (status `st`, not a link) recreated at `target`:
// a move between file systems. Links and special files inside are recreated as themselves.
void copy_for_move(const HomeRoot& home, int src_parent, const std::string& name, const fs::path& source,
                   const struct stat& st, const Place& target) {
    const Shown shown{home.relative(source), home.relative(target.absolute)};
    CopyJob job{home, false, {}, {}};
    if (S_ISDIR(st.st_mode)) {
        struct stat existing {};
        if (stat_at(target.dir.get(), target.name, existing, shown.to)) {
            fail(EEXIST, "Cannot move to " + in_quotes(shown.to));
        }
        UniqueFd dir = open_at(src_parent, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!dir) fail(errno, "Cannot open " + in_quotes(shown.from));
        copy_directory(job, dir.get(), source, target.dir.get(), target.name, shown, 0);
    } else if (S_ISREG(st.st_mode)) {
        UniqueFd raw = open_at(src_parent, name, O_RDONLY | O_NONBLOCK);
        if (!raw) fail(errno, "Cannot open " + in_quotes(shown.from));
        struct stat opened {};
        UniqueFd file = open_regular(std::move(raw), opened, shown.from);
        copy_file(file.get(), opened, target.dir.get(), target.name, shown);
    } else {
        if (::unlinkat(target.dir.get(), target.name.c_str(), 0) != 0 && errno != ENOENT) {
            fail(errno, "Cannot move to " + in_quotes(shown.to));
        }
        recreate_node(src_parent, name, target.dir.get(), target.name, st, shown);
    }
}

}  // namespace

void remove_entry(const HomeRoot& home, const fs::path& absolute) {
    if (absolute == home.base()) throw std::runtime_error("The home directory cannot be removed");
    const std::string name = last_component(absolute);
    const std::string shown = home.relative(absolute);
    UniqueFd parent = home.open_parent(absolute);
    struct stat st {};
    if (!stat_at(parent.get(), name, st, shown)) fail(ENOENT, "Cannot remove " + in_quotes(shown));
    if (S_ISDIR(st.st_mode)) {
        remove_directory(parent.get(), name, shown, 0);
    } else if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
        fail(errno, "Cannot remove " + in_quotes(shown));
    }
}

void copy_entry(const HomeRoot& home, const fs::path& source, const fs::path& destination) {
    // Resolved again here: a link named as the source is followed (its target is copied),
    // and both paths are compared component by component below.
    const fs::path src = home.resolve_path(source.string());
    const fs::path dst = home.resolve_path(destination.string());
    const std::string src_shown = home.relative(src);
    if (src == home.base()) throw std::runtime_error("Cannot copy a directory into itself: " + in_quotes(src_shown));

    const std::string src_name = last_component(src);
    UniqueFd src_parent = home.open_parent(src);
    struct stat st {};
    if (!stat_at(src_parent.get(), src_name, st, src_shown)) fail(ENOENT, "Cannot copy " + in_quotes(src_shown));

    if (S_ISREG(st.st_mode)) {
        bool inside = false;
        const Place target = place_for(home, dst, src_name, inside);
        UniqueFd raw = open_at(src_parent.get(), src_name, O_RDONLY | O_NONBLOCK);
        if (!raw) fail(errno, "Cannot open " + in_quotes(src_shown));
        UniqueFd file = open_regular(std::move(raw), st, src_shown);
        copy_file(file.get(), st, target.dir.get(), target.name, Shown{src_shown, home.relative(target.absolute)});
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("Not a regular file or directory: " + in_quotes(src_shown));
    }

    const std::string dst_shown = home.relative(dst);
    if (is_within(dst, src)) throw std::runtime_error("Cannot copy a directory into itself: " + in_quotes(dst_shown));
    if (dst == home.base()) fail(EEXIST, "Cannot copy to " + in_quotes(dst_shown));
    const std::string dst_name = last_component(dst);
    UniqueFd dst_parent = home.open_parent(dst);
    struct stat existing {};
    if (stat_at(dst_parent.get(), dst_name, existing, dst_shown)) fail(EEXIST, "Cannot copy to " + in_quotes(dst_shown));

    UniqueFd dir = open_at(src_parent.get(), src_name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dir) fail(errno, "Cannot open " + in_quotes(src_shown));
    CopyJob job{home, true, {}, {}};
    copy_directory(job, dir.get(), src, dst_parent.get(), dst_name, Shown{src_shown, dst_shown}, 0);
}

void move_entry(const HomeRoot& home, const fs::path& source, const fs::path& destination) {
    if (source == home.base()) throw std::runtime_error("The home directory cannot be moved");
    const std::string src_name = last_component(source);
    const std::string src_shown = home.relative(source);
    UniqueFd src_parent = home.open_parent(source);
    struct stat st {};
    if (!stat_at(src_parent.get(), src_name, st, src_shown)) fail(ENOENT, "Cannot move " + in_quotes(src_shown));
    if (S_ISLNK(st.st_mode)) throw std::runtime_error("Cannot move a symbolic link: " + in_quotes(src_shown));

    const fs::path dst = home.resolve_path(destination.string());
    bool inside = false;
    const Place target = place_for(home, dst, src_name, inside);
    const std::string dst_shown = home.relative(target.absolute);
    if (S_ISDIR(st.st_mode) && is_within(target.absolute, source)) {
        throw std::runtime_error("Cannot move a directory into itself: " + in_quotes(dst_shown));
    }
    struct stat existing {};
    if (inside && stat_at(target.dir.get(), target.name, existing, dst_shown)) {
        fail(EEXIST, "Destination path " + in_quotes(dst_shown) + " already exists");
    }

    // Inside a directory nothing there may be replaced, also not an entry created since
    // the check above.
    int rc = ::renameat2(src_parent.get(), src_name.c_str(), target.dir.get(), target.name.c_str(),
                         inside ? RENAME_NOREPLACE : 0);
    if (rc != 0 && inside && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE.
        rc = ::renameat(src_parent.get(), src_name.c_str(), target.dir.get(), target.name.c_str());
    }
    if (rc == 0) return;
    if (errno == EEXIST) fail(EEXIST, "Destination path " + in_quotes(dst_shown) + " already exists");
    if (errno != EXDEV) fail(errno, "Cannot move " + in_quotes(src_shown) + " to " + in_quotes(dst_shown));

    // Another file system: copy with the metadata, then remove the source. A failure while
    // copying leaves the source whole.
    copy_for_move(home, src_parent.get(), src_name, source, st, target);
    if (S_ISDIR(st.st_mode)) {
        remove_directory(src_parent.get(), src_name, src_shown, 0);
    } else if (::unlinkat(src_parent.get(), src_name.c_str(), 0) != 0) {
        fail(errno, "Cannot remove " + in_quotes(src_shown) + " after copying it");
    }
}

}  // namespace tc::files
