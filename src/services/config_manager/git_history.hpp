#pragma once
// The backup repository of the gateway file: one tracked copy (tarnwick.json), one commit per
// detected change. It holds no lock: the store calls it only while it holds the store lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/config_manager/backup_reason.hpp"
#include "utils/child_process.hpp"

namespace spdlog {
class logger;
}

namespace tc {

class GitHistory {
public:
    GitHistory(std::string repo_dir, std::chrono::milliseconds git_timeout, std::shared_ptr<spdlog::logger> log);

    const std::string& repo_dir() const { return repo_dir_; }
    // The copy of the gateway file inside the repository.
    const std::string& backup_file_path() const { return backup_file_path_; }

    // Runs "git -C <repo_dir> <args...>" without a shell. A command that runs out of time always
    // throws; with check, so does a non-zero exit status.
    ProcessResult run_git(const std::vector<std::string>& args, bool check = true) const;
    // The same with `input` on git's standard input (mktree, for example).
    ProcessResult run_git_with_input(const std::vector<std::string>& args, const std::string& input,
                                     bool check = true) const;
    // HEAD's full id, or null (no commit yet, or no repository).
    std::optional<std::string> head_commit() const;
    // Creates the directory and the repository when missing and (re)sets the committer identity.
    // Logs the failure and returns false when it cannot.
    bool ensure_repository();
    // "<backup file>@<commit>", the bare backup file path without a commit, null without a copy.
    std::optional<std::string> backup_reference(const std::optional<std::string>& commit) const;

    // What an object name ("<commit>:tarnwick.json", "<commit>^1") stands for.
    struct ObjectInfo {
        std::string id;
        std::string type;  // "blob", "commit", "tree"...
        std::uint64_t size = 0;
    };
    // Looks every name up in one git run; null for a name that names nothing. Names come from
    // the program (commit ids git gave it), never from a request.
    std::vector<std::optional<ObjectInfo>> describe_objects(const std::vector<std::string>& names) const;
    // The contents of these blobs (ids as describe_objects gave them), in one git run. Throws
    // when one is missing or git fails.
    std::vector<std::string> read_blobs(const std::vector<std::string>& ids) const;
    // The id the file's content has, or would have, as a blob here; null when it cannot be read.
    std::optional<std::string> blob_id_of_file(const std::string& path) const;

    struct CommitOutcome {
        bool committed = false;
        std::optional<std::string> head;
    };
    // Copies the live file into the repository (with its mode and time), stages it and commits it
    // when it differs from HEAD. Throws when the copy or a git command fails.
    CommitOutcome commit_copy(const std::string& live_file, BackupReason reason);

private:
    std::string repo_dir_;
    std::string backup_file_path_;
    std::chrono::milliseconds git_timeout_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace tc
