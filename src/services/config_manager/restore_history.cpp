/*
 * Builds one page of the backup history in two phases. read_commit_history_page lists the commits
 * and, under one hold of the store lock, asks git in a single call about each commit's file, its
 * first parent and that parent's file. ReadPlan then picks which blobs to read within the byte
 * bounds, and their text is stored by blob id. summarize_commit_history_page works on that page
 * without the lock, parsing through the two slots of ParsedCache. It gives one ChangeSummary per
 * commit, or the same error for every commit when the files could not be read.
 */
#include "services/config_manager/restore_history.hpp"

#include <array>
#include <memory>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "services/config_manager/store_frame.hpp"
#include "utils/logging.hpp"

namespace tc {

namespace {

// Appended to a commit id, this forms the git "<commit>:<path>" name of the backup file in that
// commit.
const std::string FILE_SUFFIX = ":" + std::string(BACKUP_FILE_NAME);

// Whole mebibytes, rounded down by the shift: 2 << 20 bytes gives "2 MiB", and anything under 1
// MiB gives "0 MiB".
std::string size_text(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Picks the files to read, newest commit first, within the per-file and per-page bounds.
class ReadPlan {
public:
    // A missing object or a non-blob gives an absent version. A blob over the per-file cap is
    // too_large and costs no budget. A blob already planned is reused at no cost, so a parent file
    // equal to the next commit's file is paid for once. Otherwise its size comes out of the page
    // budget: after eight distinct 2 MiB blobs the 16 MiB is spent, and a ninth blob of any
    // nonzero size is over_budget.
    FileVersion version_of(const std::optional<GitHistory::ObjectInfo>& object) {
        if (!object || object->type != "blob") return {};
        FileVersion version{FileVersion::State::read, object->id};
        if (object->size > MAX_COMPARED_FILE_BYTES) {
            version.state = FileVersion::State::too_large;
        } else if (!planned_.count(object->id)) {
            if (object->size > budget_) {
                version.state = FileVersion::State::over_budget;
            } else {
                budget_ -= object->size;
                planned_.insert(object->id);
                ids_.push_back(object->id);
            }
        }
        return version;
    }
    // Distinct blob ids in planning order; the results of read_blobs are matched to them by index.
    const std::vector<std::string>& ids() const { return ids_; }

private:
    std::size_t budget_ = MAX_COMPARED_PAGE_BYTES;
    std::unordered_set<std::string> planned_;
    std::vector<std::string> ids_;
};

void read_files_unlocked(const GitHistory& git, const std::string& live_file, CommitHistoryPage& page) {
    // Per commit: its file, its first parent, the parent's file. One git run for all of them.
    std::vector<std::string> names;
    for (const CommitEntry& commit : page.listed.commits) {
        names.push_back(commit.sha + FILE_SUFFIX);
        names.push_back(commit.sha + "^1");
        names.push_back(commit.sha + "^1" + FILE_SUFFIX);
    }
    // The indexing below relies on one result per name, in the order of `names`: three per commit.
    const auto objects = git.describe_objects(names);
    const std::optional<std::string> live_blob = git.blob_id_of_file(live_file);

    ReadPlan plan;
    for (std::size_t i = 0; i < page.listed.commits.size(); ++i) {
        CommitFiles files;
        const auto& file = objects[3 * i];
        const auto& parent = objects[3 * i + 1];
        // "sha^1" resolves to a commit only when a first parent exists; for a root commit
        // parent_file stays absent.
        files.has_parent = parent && parent->type == "commit";
        files.file = plan.version_of(file);
        // The commit's file is planned before its parent's, newest commit first, so when the
        // budget runs out the older commits are the ones not compared.
        if (files.has_parent) files.parent_file = plan.version_of(objects[3 * i + 2]);
        // The state test keeps a commit with no file from counting as live.
        files.is_live = files.file.state != FileVersion::State::absent && live_blob == files.file.blob;
        page.files.push_back(std::move(files));
    }
    std::vector<std::string> contents = git.read_blobs(plan.ids());
    // A planned blob missing here is reported by ParsedCache as "could not be read".
    for (std::size_t i = 0; i < contents.size(); ++i) page.contents.emplace(plan.ids()[i], std::move(contents[i]));
}

// The last two parsed versions: a commit's parent is usually the next commit's own file.
class ParsedCache {
public:
    explicit ParsedCache(const CommitHistoryPage& page) : page_(page) {}

    // The version just returned stays valid through the next call: the other slot is reused.
    const ParsedVersion& get(const std::string& blob) {
        // On a hit, next_ moves to the other slot so the version just returned survives the next
        // miss.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].version && slots_[i].blob == blob) {
                next_ = 1 - i;
                return *slots_[i].version;
            }
        }
        // Example: file A fills slot 0, parent B fills slot 1; the next commit's file B hits slot
        // 1 and sets next_ to 0, so its parent C replaces A.
        Slot& slot = slots_[next_];
        next_ = 1 - next_;
        slot.blob = blob;
        const auto found = page_.contents.find(blob);
        slot.version = std::make_unique<ParsedVersion>(found != page_.contents.end() ? parse_version(found->second)
                                                                                   : ParsedVersion{});
        if (found == page_.contents.end()) slot.version->problem = "could not be read";
        return *slot.version;
    }

private:
    struct Slot {
        std::string blob;
        std::unique_ptr<ParsedVersion> version;
    };
    const CommitHistoryPage& page_;
    std::array<Slot, 2> slots_;
    std::size_t next_ = 0;
};

// Why a version cannot be compared, or null when it can. `which`: "this commit", "the previous commit".
std::optional<std::string> unavailable(const FileVersion& version, const char* which) {
    const std::string file = "tarnwick.json in " + std::string(which);
    switch (version.state) {
        case FileVersion::State::too_large:
            return file + " is too large to compare (over " + size_text(MAX_COMPARED_FILE_BYTES) + ")";
        case FileVersion::State::over_budget:
            return "Not compared: the files of this page are too large together; ask for fewer commits per page";
        case FileVersion::State::absent:
        case FileVersion::State::read:
            break;
    }
    return std::nullopt;
}

ChangeSummary summarize_commit(const CommitFiles& files, ParsedCache& cache, const ChangeSummaryLimits& limits) {
    ChangeSummary summary;
    const auto fail = [&summary](std::string why) {
        summary.error = std::move(why);
        return summary;
    };
    // Checked before unavailable(), which lets an absent version through.
    if (files.file.state == FileVersion::State::absent) return fail("No tarnwick.json in this commit");
    if (auto why = unavailable(files.file, "this commit")) return fail(std::move(*why));
    if (auto why = unavailable(files.parent_file, "the previous commit")) return fail(std::move(*why));

    // The newer version first, so the parent stays cached for the next (older) commit.
    const ParsedVersion& newer = cache.get(files.file.blob);
    if (!newer.document) return fail("tarnwick.json in this commit " + newer.problem);
    const Json* older = nullptr;  // no parent, or no file there: everything was added
    if (files.parent_file.state == FileVersion::State::read) {
        const ParsedVersion& parent = cache.get(files.parent_file.blob);
        if (!parent.document) return fail("tarnwick.json in the previous commit " + parent.problem);
        older = &*parent.document;
    }
    // A null `older` makes every member of the newer document count as added.
    return summarize_changes(older, *newer.document, limits);
}

}  // namespace

// Listing and reading happen under the same lock hold, so the files belong to the commits listed.
// An empty list returns without running git for files. A failure while reading keeps the listing
// but clears files and contents and sets files_error, which summarize_commit_history_page then
// reports for every commit.
CommitHistoryPage read_commit_history_page(ConfigManager& store, std::int64_t page, std::int64_t page_size) {
    StoreFrame frame(store);
    return frame.locked([&](StoreFrame& f) {
        CommitHistoryPage result;
        GitHistory& git = f.history_unlocked();
        result.listed = list_commits_unlocked(git, page, page_size);
        if (result.listed.commits.empty()) return result;
        try {
            read_files_unlocked(git, store.tarnwick_config_path(), result);
        } catch (const std::exception& error) {
            log::get("config_manager")->error("Failed to read the files of the listed commits: {}", error.what());
            result.files.clear();
            result.contents.clear();
            result.files_error = "The files of these commits could not be read";
        }
        return result;
    });
}

std::vector<ChangeSummary> summarize_commit_history_page(const CommitHistoryPage& page,
                                                         const ChangeSummaryLimits& limits) {
    std::vector<ChangeSummary> summaries(page.listed.commits.size());
    // A cleared `files` vector after a read failure is caught here, since its size no longer
    // matches the commit count.
    if (page.files.size() != summaries.size()) {
        for (ChangeSummary& summary : summaries) {
            summary.error = page.files_error.value_or("The files of these commits could not be read");
        }
        return summaries;
    }
    ParsedCache cache(page);
    // Commits go newest first, so each parent file is usually still cached as the next commit's
    // own file.
    for (std::size_t i = 0; i < summaries.size(); ++i) summaries[i] = summarize_commit(page.files[i], cache, limits);
    return summaries;
}

}  // namespace tc
