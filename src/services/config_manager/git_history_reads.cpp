// Reading the backup history: the commit list, commit ids given by requests, the file at a
// commit, and the objects the history page compares.
#include <ctime>
#include <stdexcept>

#include "services/config_manager/constants.hpp"
#include "services/config_manager/git_history.hpp"
#include "services/config_manager/libgit2_support.hpp"

namespace tc {

namespace {

// An empty line counts as blank too: find_first_not_of on an empty view returns npos.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string_view trim_trailing_space(std::string_view line) {
    // A line made only of white space trims to an empty view rather than to its first character.
    const auto end = line.find_last_not_of(" \t\r\n\v\f");
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The subject as the log's "%s" gives it: blank lines skipped, then the first paragraph with
// each line's trailing white space removed, its lines joined by one blank.
std::string subject_of(std::string_view message) {
    // Example: "\n\nFix  typo \nin docs\n\nbody" skips the two leading blank lines, takes "Fix
    // typo" and "in docs", stops at the blank line and returns "Fix  typo in docs"; inner runs of
    // blanks stay.
    std::string subject;
    bool in_paragraph = false;
    while (!message.empty()) {
        const auto end = message.find('\n');
        const std::string_view line = message.substr(0, end);
        // The last line has no newline after it, so taking it empties the message and ends the
        // loop.
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
        if (is_blank(line)) {
            // Blank lines before the first paragraph are skipped; the first blank line after it
            // ends the subject, so the body is never read.
            if (in_paragraph) break;
            continue;
        }
        if (in_paragraph) subject += ' ';
        subject += trim_trailing_space(line);
        in_paragraph = true;
    }
    return subject;
}

// "YYYY-MM-DD HH:MM:SS +HHMM" in the committer's own offset, as the log's "%ci" gives it.
std::string committer_date(const git_commit* commit) {
    const git_signature* committer = git_commit_committer(commit);
    const int offset = committer->when.offset;  // minutes east of UTC
    // The UTC seconds are shifted by the offset so that gmtime_r yields the committer's wall
    // clock. Example: time 0 with offset -90 gives -5400, formatted "1969-12-31 22:30:00 -0130".
    const std::time_t local = static_cast<std::time_t>(committer->when.time) + std::time_t{offset} * 60;
    std::tm fields{};
    gmtime_r(&local, &fields);
    char text[40];
    // The sign is printed separately, so hours and minutes come from the absolute offset: 90
    // becomes 01 and 30.
    const int magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02d%02d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

// A walk from HEAD in the log's default order; null when HEAD names no commit.
git2::RevWalk walk_from_head(git_repository* repo) {
    git_revwalk* walk = nullptr;
    git2::check(git_revwalk_new(&walk, repo), "walk the history");
    // The walk is owned before HEAD is pushed, so the early return below frees it.
    git2::RevWalk owned(walk);
    // Pushing fails when HEAD is unborn (no commit yet); the default-constructed RevWalk then
    // tests false for the callers.
    if (git_revwalk_push_head(walk) != 0) return {};
    return owned;
}

git2::Commit find_commit(git_repository* repo, const std::string& hex) {
    git_oid id;
    git_commit* commit = nullptr;
    // git_oid_fromstrn also accepts shorter strings, so the length check limits this to full ids;
    // abbreviated or non-hexadecimal ids find nothing.
    if (git_oid_fromstrn(&id, hex.data(), hex.size()) != 0 || hex.size() != GIT_OID_HEXSZ ||
        git_commit_lookup(&commit, repo, &id) != 0) {
        return {};
    }
    return git2::Commit(commit);
}

}  // namespace

std::optional<std::int64_t> GitHistory::count_commits() const {
    // Unlike the other reads, a missing repository or a failing walk setup becomes null here
    // instead of an exception.
    try {
        const git2::RevWalk walk = walk_from_head(repository());
        if (!walk) return std::nullopt;
        std::int64_t count = 0;
        // Counts every commit the walk reaches from HEAD, including those behind merge parents.
        for (git_oid id; git_revwalk_next(&id, walk.get()) == 0;) ++count;
        return count;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<CommitEntry> GitHistory::list_commits(std::int64_t skip, std::int64_t count) const {
    git_repository* repo = repository();
    const git2::RevWalk walk = walk_from_head(repo);
    std::vector<CommitEntry> entries;
    if (!walk) return entries;
    git_oid id;
    // A skip past the end of the history returns an empty page. Example: 25 commits, skip 20,
    // count 10 gives the last 5.
    for (std::int64_t n = 0; n < skip; ++n) {
        if (git_revwalk_next(&id, walk.get()) != 0) return entries;
    }
    while (static_cast<std::int64_t>(entries.size()) < count && git_revwalk_next(&id, walk.get()) == 0) {
        git_commit* raw = nullptr;
        git2::check(git_commit_lookup(&raw, repo, &id), "read commit " + git2::to_hex(id));
        // Frees the commit at the end of each iteration; raw stays valid for the reads on the next
        // line.
        const git2::Commit commit(raw);
        entries.push_back({git2::to_hex(id), subject_of(git_commit_message(raw)), committer_date(raw)});
    }
    return entries;
}

std::optional<std::string> GitHistory::resolve_commit(std::string_view hex) const {
    git_repository* repo = repository();
    git_oid prefix;
    // Only lengths from the library's minimum prefix up to a full id are accepted; non-hexadecimal
    // text fails in git_oid_fromstrn.
    if (hex.size() < GIT_OID_MINPREFIXLEN || hex.size() > GIT_OID_HEXSZ ||
        git_oid_fromstrn(&prefix, hex.data(), hex.size()) != 0) {
        return std::nullopt;
    }
    git_object* raw = nullptr;
    // An ambiguous prefix names nothing, whatever the types of the objects it matches.
    if (git_object_lookup_prefix(&raw, repo, &prefix, hex.size(), GIT_OBJECT_ANY) != 0) return std::nullopt;
    const git2::Object object(raw);
    // A prefix that names only a tree, blob or tag resolves to null.
    if (git_object_type(raw) != GIT_OBJECT_COMMIT) return std::nullopt;
    // Returns the full id even when `hex` was abbreviated.
    return git2::to_hex(*git_object_id(raw));
}

std::optional<std::string> GitHistory::first_parent(const std::string& commit) const {
    const git2::Commit found = find_commit(repository(), commit);
    // Only the first parent is reported, so a merge commit gives one id; an unknown or abbreviated
    // id gives null.
    if (!found || git_commit_parentcount(found.get()) == 0) return std::nullopt;
    return git2::to_hex(*git_commit_parent_id(found.get(), 0));
}

std::optional<std::string> GitHistory::file_at(const std::string& commit) const {
    git_repository* repo = repository();
    const git2::Commit found = find_commit(repo, commit);
    if (!found) return std::nullopt;
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, found.get()) != 0) return std::nullopt;
    const git2::Tree tree(raw_tree);
    const std::string name(BACKUP_FILE_NAME);
    // Only a top-level entry of that name is looked at.
    const git_tree_entry* entry = git_tree_entry_byname(tree.get(), name.c_str());
    // An entry of that name that is a directory or a submodule counts as absent.
    if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return std::nullopt;
    git_blob* raw_blob = nullptr;
    // When the tree lists the entry but its blob cannot be read, this throws instead of returning
    // null.
    git2::check(git_blob_lookup(&raw_blob, repo, git_tree_entry_id(entry)), "read " + name + " at " + commit);
    const git2::Blob blob(raw_blob);
    return std::string(static_cast<const char*>(git_blob_rawcontent(raw_blob)), git_blob_rawsize(raw_blob));
}

std::vector<std::optional<GitHistory::ObjectInfo>> GitHistory::describe_objects(
    const std::vector<std::string>& names) const {
    std::vector<std::optional<ObjectInfo>> objects;
    // An empty list returns before the repository is opened, so it cannot throw.
    if (names.empty()) return objects;
    git_repository* repo = repository();
    git_odb* raw_odb = nullptr;
    git2::check(git_repository_odb(&raw_odb, repo), "open the object database");
    const git2::Odb odb(raw_odb);
    for (const std::string& name : names) {
        git_object* raw = nullptr;
        // A name that does not resolve keeps its slot as null, so the results line up with `names`
        // by position.
        if (git_revparse_single(&raw, repo, name.c_str()) != 0) {
            objects.emplace_back();
            continue;
        }
        const git2::Object object(raw);
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        // Only the object header is read, giving type and size without loading a blob's contents.
        git2::check(git_odb_read_header(&size, &type, odb.get(), git_object_id(raw)), "read " + name);
        objects.push_back(ObjectInfo{git2::to_hex(*git_object_id(raw)), git_object_type2string(type), size});
    }
    return objects;
}

std::vector<std::string> GitHistory::read_blobs(const std::vector<std::string>& ids) const {
    std::vector<std::string> contents;
    // An empty list returns without opening the repository.
    if (ids.empty()) return contents;
    git_repository* repo = repository();
    for (const std::string& id : ids) {
        git_oid oid;
        git_blob* raw = nullptr;
        // Only full ids are accepted, and the first missing one throws, discarding the contents
        // already read.
        if (git_oid_fromstrn(&oid, id.data(), id.size()) != 0 || id.size() != GIT_OID_HEXSZ ||
            git_blob_lookup(&raw, repo, &oid) != 0) {
            throw std::runtime_error("no blob " + id + " in the backup repository");
        }
        const git2::Blob blob(raw);
        contents.emplace_back(static_cast<const char*>(git_blob_rawcontent(raw)), git_blob_rawsize(raw));
    }
    return contents;
}

std::optional<std::string> GitHistory::blob_id_of_file(const std::string& path) const {
    git_oid id;
    // Hashes the file as a blob without writing it into the object database and without calling
    // repository(), so it works even when no repository exists.
    if (git_odb_hashfile(&id, path.c_str(), GIT_OBJECT_BLOB) != 0) return std::nullopt;
    return git2::to_hex(id);
}

}  // namespace tc
