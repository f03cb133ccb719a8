#pragma once
// Changes to the backup repository happen inside this process, so a server killed in the middle
// of one leaves git's lock files behind (index.lock, a branch's .lock...), which would refuse
// every later change. A marker file, held with an advisory lock, holds the server's process id
// while the server changes the repository and is emptied afterwards. A marker found with content
// and no live holder means
// the previous holder died mid-change: its lock files and temporary objects are removed first.
// Locks left by the git program itself are not touched (they refuse the change, logged, as
// git's own commands would).
#include <filesystem>
#include <memory>

namespace spdlog {
class logger;
}

namespace tc {

class GitChangeMarker {
public:
    GitChangeMarker(const std::filesystem::path& git_dir, spdlog::logger& log);
    ~GitChangeMarker();
    GitChangeMarker(const GitChangeMarker&) = delete;
    GitChangeMarker& operator=(const GitChangeMarker&) = delete;

    static constexpr const char* FILE_NAME = "tarnwick-console.changing";

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes the lock files and temporary objects a change by this program may leave (exposed for tests).
void remove_left_over_locks(const std::filesystem::path& git_dir, spdlog::logger& log);

}  // namespace tc
