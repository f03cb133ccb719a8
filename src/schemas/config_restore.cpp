/*
 * Describes the backup-history endpoints: listing commits page by page, reading one commit's
 * configuration file together with its parent's, and three kinds of restore. Each record is a
 * function-local static built on first call, and none takes SuccessResponse as a base. Two
 * anonymous-namespace helpers return a fresh record by value: restore_response gives the three
 * restore answers identical fields under different names, and sha_request gives the requests that
 * address a commit their single sha field. CommitInfo nests ChangedPath through Type::record, and
 * CommitListResponse nests CommitInfo, so calling an outer accessor builds the inner record first.
 */
#include "schemas/config_restore.hpp"

namespace tc::schemas {

using http::Default;
using http::Maximum;
using http::Minimum;
using http::Record;
using http::Type;

namespace {

// The three restores answer alike: plain records, not the shared envelope.
Record restore_response(const char* name, const char* description) {
    // success gets no default here, unlike in SuccessResponse and ErrorResponse; restored_sha and
    // error are nullable and default to null.
    return std::move(Record(name, description)
            .field("message", Type::string(), "Response message")
            .field("success", Type::boolean(), "Whether the restore succeeded")
            .field("restored_sha", Type::string().or_null(), "Commit the configuration was restored from",
                   Default{nullptr})
            .field("error", Type::string().or_null(), "Error of the gateway restart, if it failed", Default{nullptr}));
}

Record sha_request(const char* name, const char* description) {
    return std::move(Record(name, description).field("sha", Type::string(), "Commit id, full or abbreviated"));
}

}  // namespace

const Record& ChangedPath() {
    // The values are never sent, so secret, path and the kind of change are all a client learns
    // about a member.
    static const Record record = std::move(
        Record("ChangedPath", "A member of tarnwick.json that a commit changed; its values are never sent")
            .field("path", Type::string(),
                   "Dot path with bracket indexes; names that are not plain identifiers in brackets as JSON strings")
            .field("change", Type::one_of({"added", "removed", "changed"}), "What happened to the member")
            .field("secret", Type::boolean(), "Whether the member holds a secret (a key, token or app secret)"));
    return record;
}

const Record& CommitInfo() {
    // The three changed_paths fields go together: at most 50 entries, a flag when more changed,
    // and a reason string when none could be listed, for example when the file at that commit is
    // not valid JSON.
    static const Record record = std::move(Record("CommitInfo", "One commit of the configuration backup history")
            .field("sha", Type::string(), "Full commit id")
            .field("message", Type::string(), "Commit subject line")
            .field("date", Type::string(), "Committer date (YYYY-MM-DD HH:MM:SS +HHMM)")
            .field("changed_paths", Type::array_of(Type::record(ChangedPath())),
                   "Members changed against the first parent (everything, for the first commit), at most 50",
                   Default{Json::array()})
            .field("changed_paths_truncated", Type::boolean(), "Whether more members changed than are listed",
                   Default{false})
            .field("changed_paths_error", Type::string().or_null(),
                   "Why the changed members are not listed (for example a file that is not valid JSON); null when "
                   "they are",
                   Default{nullptr})
            .field("is_live", Type::boolean(), "Whether the commit's tarnwick.json has the live file's content",
                   Default{false}));
    return record;
}

const Record& CommitListRequest() {
    // A request with neither field gets page 1 with 10 commits; a page of 0 or a page_size of 101
    // falls outside the Minimum and Maximum bounds.
    static const Record record = std::move(Record("CommitListRequest", "Request for a page of the backup history")
            .field("page", Type::integer(), "Page number, starting at 1", Default{1}, Minimum{1})
            .field("page_size", Type::integer(), "Commits per page", Default{10}, Minimum{1}, Maximum{100}));
    return record;
}

const Record& CommitListResponse() {
    static const Record record = std::move(Record("CommitListResponse", "A page of the backup history, newest first")
            .field("message", Type::string(), "Response message")
            .field("commits", Type::array_of(Type::record(CommitInfo())), "Commits of this page")
            .field("total", Type::integer(), "Number of commits in the history")
            .field("page", Type::integer(), "Page number")
            .field("page_size", Type::integer(), "Commits per page")
            .field("total_pages", Type::integer(), "Number of pages"));
    return record;
}

const Record& RestoreToCommitRequest() {
    // The static is initialized from the record the helper returns, so this request has exactly
    // one field, sha.
    static const Record record = sha_request("RestoreToCommitRequest", "Request to restore the configuration from a commit");
    return record;
}

const Record& RestoreToCommitResponse() {
    static const Record record = restore_response("RestoreToCommitResponse", "Response for a restore from a commit");
    return record;
}

// Shares restore_response's fields with the other two restores, so a client can read all three
// answers the same way.
const Record& RestoreToPreviousResponse() {
    static const Record record =
        restore_response("RestoreToPreviousResponse", "Response for a restore from the previous commit");
    return record;
}

const Record& SmartRestoreResponse() {
    static const Record record = restore_response("SmartRestoreResponse", "Response for a smart restore");
    return record;
}

const Record& CommitFileRequest() {
    static const Record record = sha_request("CommitFileRequest", "Request for the configuration file of a commit");
    return record;
}

const Record& CommitFileResponse() {
    // parent_sha, content and parent_content are nullable but carry no Default, unlike the other
    // nullable fields in this file.
    static const Record record = std::move(
        Record("CommitFileResponse", "The configuration file of a commit and of its parent")
            .field("sha", Type::string(), "Full commit id")
            .field("parent_sha", Type::string().or_null(), "First parent's id; null for the first commit")
            .field("content", Type::string().or_null(), "tarnwick.json at the commit; null where it did not exist")
            .field("parent_content", Type::string().or_null(),
                   "tarnwick.json at the parent; null without a parent or without the file there"));
    return record;
}

}  // namespace tc::schemas
