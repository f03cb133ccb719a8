#pragma once
// The commit list as the history screen reads it: for each commit of a page, which members of
// tarnwick.json it changed against its first parent, and whether it holds the live file's
// content. Two halves: the git reads under the store lock (on the store's lane), then the
// comparisons, which need no lock (on the blocking pool).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/config_manager/change_summary.hpp"
#include "services/config_manager/restore_results.hpp"

namespace tc {

class ConfigManager;
class GitHistory;

// What one page may read for its comparisons: a file larger than the first is not compared,
// and the files of one page together stay within the second.
// (A parsed file takes several times its size in memory, and two are held at a time.)
inline constexpr std::size_t MAX_COMPARED_FILE_BYTES = std::size_t{2} << 20;
inline constexpr std::size_t MAX_COMPARED_PAGE_BYTES = std::size_t{16} << 20;

// tarnwick.json in one commit.
struct FileVersion {
    enum class State {
        absent,       // no such file (or no such commit)
        read,         // its content is in the page's `contents`
        too_large,    // larger than MAX_COMPARED_FILE_BYTES
        over_budget,  // the page had read all it may
    };
    State state = State::absent;
    std::string blob;  // its blob id, unless absent
};

struct CommitFiles {
    bool has_parent = false;
    FileVersion file;         // at the commit
    FileVersion parent_file;  // at its first parent
    bool is_live = false;     // the commit's file has the live file's content
};

struct CommitHistoryPage {
    CommitPage listed;
    // One per listed commit; empty when the files could not be read (`files_error` says why).
    std::vector<CommitFiles> files;
    std::optional<std::string> files_error;
    std::unordered_map<std::string, std::string> contents;  // by blob id
};

// The commit list of get_commit_list, and the files of its commits, under one hold of the
// store lock. Runs git: ConfigManager::commit_history_page awaits it on the store's lane,
// the one place it may run once the lane is started.
CommitHistoryPage read_commit_history_page(ConfigManager& store, std::int64_t page, std::int64_t page_size);

// One summary per listed commit. CPU work only, bounded per commit by `limits`.
std::vector<ChangeSummary> summarize_commit_history_page(const CommitHistoryPage& page,
                                                         const ChangeSummaryLimits& limits = {});

// The commit list itself (restore.cpp); expects the store lock to be held.
CommitPage list_commits_unlocked(GitHistory& git, std::int64_t page, std::int64_t page_size);

}  // namespace tc
