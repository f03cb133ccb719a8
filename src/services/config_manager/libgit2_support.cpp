/*
 * Wraps libgit2 for the backup history: one-time library setup, conversion of a failed return code
 * into an exception carrying libgit2's message, flushing of newly written loose objects to disk,
 * and moving the branch HEAD names to a new commit with a commit-style reflog message.
 * flush_loose_objects is meant to run before advance_head, so that the moved reference only names
 * objects already flushed. check and last_error_text read the calling thread's last libgit2 error,
 * so they must run right after the call that failed.
 */
#include "services/config_manager/libgit2_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tc::git2 {

// std::call_once makes concurrent first callers wait until one of them has finished the setup, so
// no caller goes on while the search paths are still being cleared.
void ensure_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // No flush of every file the library writes: the history flushes the objects of a
        // change itself, before a reference names them (see flush_loose_objects).
        for (const int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                                GIT_CONFIG_LEVEL_GLOBAL}) {
            // An empty search path at each of these levels leaves libgit2 no programdata, system,
            // XDG or global configuration file to read; only the repository's own configuration
            // remains.
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
    });
}

std::string last_error_text(std::string_view fallback) {
    const git_error* error = git_error_last();
    // An empty message counts as absent, so callers never get a blank reason.
    if (error == nullptr || error->message == nullptr || *error->message == '\0') return std::string(fallback);
    return error->message;
}

void check(int rc, std::string_view what) {
    // Zero and positive results pass; only negative codes throw.
    if (rc >= 0) return;
    throw std::runtime_error(std::string(what) + ": " + last_error_text());
}

void flush_loose_objects(git_repository* repo, std::initializer_list<const git_oid*> ids) {
    namespace fs = std::filesystem;
    // Loose objects live at objects/<first two hex digits>/<remaining digits>, so an id starting
    // 3fa9 is the file objects/3f/a9 followed by the rest.
    const fs::path objects = fs::path(git_repository_path(repo)) / "objects";
    struct Opened {
        int fd;
        fs::path dir;
    };
    std::vector<Opened> files;
    const auto close_all = [&] {
        for (const Opened& file : files) ::close(file.fd);
    };
    for (const git_oid* id : ids) {
        const std::string hex = to_hex(*id);
        const fs::path dir = objects / hex.substr(0, 2);
        const int fd = ::open((dir / hex.substr(2)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // packed, or not written as a loose object
        files.push_back({fd, dir});
        // Starts every write-back at once, so the flushes below wait for them together.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Each fan-out directory is flushed once, however many of the objects share it, so that the
    // new directory entries also reach the disk.
    std::vector<fs::path> dirs;
    for (const Opened& file : files) {
        if (::fsync(file.fd) != 0) {
            // errno is saved before close_all, since close may overwrite it; every descriptor is
            // closed before the throw.
            const int error = errno;
            close_all();
            throw std::system_error(error, std::generic_category(), "flush an object in " + file.dir.string());
        }
        if (std::find(dirs.begin(), dirs.end(), file.dir) == dirs.end()) dirs.push_back(file.dir);
    }
    close_all();
    for (const fs::path& dir : dirs) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A directory that cannot be opened counts as a failed flush; errno is read before close
        // can change it.
        const int rc = fd < 0 ? -1 : ::fsync(fd);
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (rc != 0) throw std::system_error(error, std::generic_category(), "flush " + dir.string());
    }
}

void advance_head(git_repository* repo, const git_oid& id, const git_oid* parent) {
    git_commit* raw_commit = nullptr;
    check(git_commit_lookup(&raw_commit, repo, &id), "read the new commit");
    const Commit commit(raw_commit);
    // The parent count picks the reflog wording: 0 gives "commit (initial): <summary>", 2 or more
    // "commit (merge): <summary>", exactly one "commit: <summary>".
    const unsigned parents = git_commit_parentcount(commit.get());
    const char* summary = git_commit_summary(commit.get());
    const std::string message = std::string("commit") + (parents == 0 ? " (initial)" : parents > 1 ? " (merge)" : "") +
                                ": " + (summary != nullptr ? summary : "");
    git_reference* raw_head = nullptr;
    check(git_reference_lookup(&raw_head, repo, "HEAD"), "read HEAD");
    const Reference head(raw_head);
    // A symbolic HEAD moves the branch it points at; a detached HEAD is itself the reference that
    // moves.
    const std::string name =
        git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(head.get()) : "HEAD";
    git_reference* moved = nullptr;
    // With a parent, the forced create succeeds only while the reference still stands at *parent;
    // without one, force is off, so an existing reference is never overwritten and an unborn
    // branch is born only once.
    check(parent != nullptr ? git_reference_create_matching(&moved, repo, name.c_str(), &id, 1, parent, message.c_str())
                            : git_reference_create(&moved, repo, name.c_str(), &id, 0, message.c_str()),
          "move " + name);
    // The new reference object is not needed after the call succeeded.
    git_reference_free(moved);
}

std::string to_hex(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1];
    // GIT_OID_HEXSZ + 1 leaves room for the terminating NUL that git_oid_tostr writes.
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

}  // namespace tc::git2
