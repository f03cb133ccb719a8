#pragma once
// What the restore and rollback operations of the store give back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

// One commit of the backup history as the commit list shows it.
struct CommitEntry {
    std::string sha;      // full id
    std::string message;  // subject line
    std::string date;     // committer date, "YYYY-MM-DD HH:MM:SS +HHMM"
};

struct CommitPage {
    std::vector<CommitEntry> commits;  // newest first
    std::int64_t total = 0;
    std::int64_t total_pages = 0;
};

struct RestoreOutcome {
    bool success = false;
    std::optional<std::string> restored_sha;  // the id in the form the caller gave it
    std::optional<std::string> error;
};

// The git rollback: the reference of the new HEAD and the applied-changes map
// (default_model_updated, fallback_models_updated, previous/new default model and
// fallback models, dropped_commit, restored_commit, in that order).
struct RollbackOutcome {
    bool success = false;
    std::optional<std::string> backup_reference;
    Json applied_changes;
    std::optional<std::string> error;
};

// The same for callers that read the failure from the map's "error" member.
struct MappedRollbackOutcome {
    bool success = false;
    std::optional<std::string> backup_reference;
    Json applied_changes;
};

// A commit's tarnwick.json beside its first parent's, for the history's diff view.
struct CommitFileVersions {
    std::string sha;                            // full id
    std::optional<std::string> parent_sha;      // null for the first commit
    std::optional<std::string> content;         // null where the commit has no tarnwick.json
    std::optional<std::string> parent_content;  // null without a parent or without the file there
};

}  // namespace tc
