#pragma once
// The backup repository of the gateway file: one tracked copy (tarnwick.json), one commit per
// detected change. Every git operation of the store goes through this class; it works in-process
// (libgit2) and leaves an ordinary repository that the git program reads and repairs. It holds
// no lock: the store calls it only while it holds the store lock, on the store's lane.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/config_manager/backup_reason.hpp"
#include "services/config_manager/restore_results.hpp"

namespace spdlog {
class logger;
}

struct git_repository;

namespace tc {

class GitHistory {
public:
    GitHistory(std::string repo_dir, std::shared_ptr<spdlog::logger> log);
    ~GitHistory();
    GitHistory(const GitHistory&) = delete;
    GitHistory& operator=(const GitHistory&) = delete;

    const std::string& repo_dir() const { return repo_dir_; }
    // The copy of the gateway file inside the repository.
    const std::string& backup_file_path() const { return backup_file_path_; }

    // Creates the directory and the repository when missing and (re)sets the committer identity.
    // Logs the failure and returns false when it cannot.
    bool ensure_repository();
    // HEAD's full id, or null (no commit yet, or no repository).
    std::optional<std::string> head_commit() const;
    // "<backup file>@<commit>", the bare backup file path without a commit, null without a copy.
    std::optional<std::string> backup_reference(const std::optional<std::string>& commit) const;

    struct CommitOutcome {
        bool committed = false;
        std::optional<std::string> head;
        std::string copied_sha256;  // of the bytes copied from the live file
    };
    // Copies the live file into the repository (with its mode and time), stages it and commits it
    // when the staged copy differs from HEAD's. Throws when the copy or a git step fails.
    CommitOutcome commit_copy(const std::string& live_file, BackupReason reason);

    // ----- reads (git_history_reads.cpp) -----

    // The commits reachable from HEAD; null when HEAD names no commit (or there is no repository).
    std::optional<std::int64_t> count_commits() const;
    // `count` commits from HEAD after skipping `skip`, newest first, as the commit list shows them.
    std::vector<CommitEntry> list_commits(std::int64_t skip, std::int64_t count) const;
    // The full id of the commit that `hex` (hexadecimal digits, possibly abbreviated) names;
    // null when it names nothing, something else than a commit, or more than one object.
    std::optional<std::string> resolve_commit(std::string_view hex) const;
    // The first parent of a commit given by its full id; null for a root commit.
    std::optional<std::string> first_parent(const std::string& commit) const;
    // The bytes of tarnwick.json in a commit given by its full id; null without it there.
    std::optional<std::string> file_at(const std::string& commit) const;

    // What an object name ("<commit>:tarnwick.json", "<commit>^1") stands for.
    struct ObjectInfo {
        std::string id;
        std::string type;  // "blob", "commit", "tree"...
        std::uint64_t size = 0;
    };
    // Looks every name up; null for a name that names nothing. Names come from the program
    // (commit ids it was given by the repository), never from a request.
    std::vector<std::optional<ObjectInfo>> describe_objects(const std::vector<std::string>& names) const;
    // The contents of these blobs (ids as describe_objects gave them). Throws when one is missing.
    std::vector<std::string> read_blobs(const std::vector<std::string>& ids) const;
    // The id the file's content has, or would have, as a blob here, bytes as they are (no
    // filter); null when it cannot be read.
    std::optional<std::string> blob_id_of_file(const std::string& path) const;

    // ----- history changes beside the commits of commit_copy -----

    // Moves the branch to `revision` ("HEAD", "HEAD~1") and puts the index and the copy in the
    // repository as that commit has them, like "reset --hard". Throws with the reason on failure.
    void reset_hard(const std::string& revision);
    // Stores `file`'s bytes as a commit whose parent is HEAD (none without one), named by a new
    // ref `ref_base` (or `ref_base`-2, -3... when taken), without moving the branch. Returns the ref.
    std::string commit_to_side_ref(const std::string& file, const std::string& ref_base, const std::string& message);

private:
    // The open repository; reopened when its .git directory was replaced. Throws without one.
    git_repository* repository() const;
    void forget_repository() const;

    std::string repo_dir_;
    std::string backup_file_path_;
    std::shared_ptr<spdlog::logger> log_;
    // The bytes this process last staged (their SHA-256) and the blob id staging gave them: a
    // synchronisation that finds them again in the copy and the index needs no git hashing.
    struct Staged;
    std::unique_ptr<Staged> last_staged_;
    struct Open;
    mutable std::unique_ptr<Open> open_;
};

}  // namespace tc
