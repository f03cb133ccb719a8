#include "services/config_manager/git_change_marker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <spdlog/spdlog.h>

namespace tc {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void remove_logged(const fs::path& path, spdlog::logger& log) {
    std::error_code ec;
    if (fs::remove(path, ec)) log.warn("Removed {} left by an interrupted change of the backup repository", path.string());
}

}  // namespace

void remove_left_over_locks(const fs::path& git_dir, spdlog::logger& log) {
    std::error_code ec;
    for (const char* name : {"index.lock", "config.lock", "HEAD.lock", "ORIG_HEAD.lock", "packed-refs.lock"}) {
        if (fs::exists(git_dir / name, ec)) remove_logged(git_dir / name, log);
    }
    for (fs::recursive_directory_iterator it(git_dir / "refs", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && ends_with(it->path().filename().string(), ".lock")) remove_logged(it->path(), log);
    }
    ec.clear();
    // libgit2 writes loose objects to "objects/tmp_object_git2_*" and renames them into place.
    for (fs::directory_iterator it(git_dir / "objects", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("tmp_object_git2_", 0) == 0) remove_logged(it->path(), log);
    }
}

GitChangeMarker::GitChangeMarker(const fs::path& git_dir, spdlog::logger& log) : path_(git_dir / FILE_NAME) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;  // no marker: the change goes on as git's own commands would
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {  // another server is changing it now
        ::close(fd_);
        fd_ = -1;
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) remove_left_over_locks(git_dir, log);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
        log.debug("Could not write the change marker {}", path_.string());
    }
}

GitChangeMarker::~GitChangeMarker() {
    if (fd_ < 0) return;
    // Emptied, not removed: creating a file costs more than the rest of a small change on some
    // file systems, and an empty marker says the same as none.
    if (::ftruncate(fd_, 0) != 0) ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace tc
