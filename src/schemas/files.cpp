/*
 * Describes the API of the file manager rooted at the home directory: listing, entry metadata,
 * move and copy, batch delete or move, permission changes, upload and download. The records are
 * function-local statics built on first call, and FileListResponse nests FileInfo through
 * Type::record. The responses are plain records with their own message fields rather than being
 * based on SuccessResponse. path_query makes the single-path query records for upload, download,
 * delete and mkdir, and FileDownloadQuery extends its result with one more field.
 */
#include "schemas/files.hpp"

namespace tc::schemas {

using http::Default;
using http::Maximum;
using http::Minimum;
using http::Record;
using http::Type;

namespace {

Record path_query(const char* name, const char* description) {
    // Every query record made here shares the description "Query parameters"; the caller's text
    // describes only the path field.
    return std::move(Record(name, "Query parameters").field("path", Type::string(), description));
}

}  // namespace

const Record& FileInfo() {
    // size is nullable because directories report null; for ordinary entries the symlink fields
    // default to false and null.
    static const Record record = std::move(Record("FileInfo", "File or directory information")
            .field("name", Type::string(), "File name")
            .field("path", Type::string(), "Relative path from home")
            .field("is_dir", Type::boolean(), "Whether this is a directory")
            .field("is_symlink", Type::boolean(), "Whether this is a symbolic link", Default{false})
            .field("symlink_target", Type::string().or_null(), "Target path if this is a symlink", Default{nullptr})
            .field("size", Type::integer().or_null(), "File size in bytes (null for directories)", Default{nullptr})
            .field("modified", Type::string(), "Last modified timestamp")
            .field("permissions", Type::string(), "File permissions in octal (e.g., '755')"));
    return record;
}

const Record& FileListRequest() {
    // The defaults describe a first request: the home directory (~), page 1 of 20 entries, hidden
    // entries off, and the configuration dot directory shown. A page_size outside 1..100, for
    // example 0 or 150, breaks the bounds.
    static const Record record = std::move(Record("FileListRequest", "Request to list files in a directory")
            .field("path", Type::string(), "Directory path to list", Default{"~"})
            .field("page", Type::integer(), "Page number (1-based)", Default{1}, Minimum{1})
            .field("page_size", Type::integer(), "Items per page", Default{20}, Minimum{1}, Maximum{100})
            .field("show_hidden", Type::boolean(), "Include hidden files (starting with .)", Default{false})
            .field("show_tarnwick_dir", Type::boolean(), "Include ~/.tarnwick directory (except workspace)",
                   Default{true}));
    return record;
}

const Record& FileListResponse() {
    // total counts every entry of the listing, while items holds only one page of it.
    static const Record record = std::move(Record("FileListResponse", "Response containing file list")
            .field("message", Type::string(), "Response message")
            .field("items", Type::array_of(Type::record(FileInfo())), "Entries of this page")
            .field("total", Type::integer(), "Number of entries listed")
            .field("page", Type::integer(), "Page number")
            .field("page_size", Type::integer(), "Items per page")
            .field("total_pages", Type::integer(), "Number of pages")
            .field("current_path", Type::string(), "Listed directory relative to home"));
    return record;
}

const Record& FileOperationRequest() {
    static const Record record = std::move(Record("FileOperationRequest", "Request for file operations (move/copy)")
            .field("source", Type::string(), "Source file path")
            .field("destination", Type::string(), "Destination file path"));
    return record;
}

const Record& FileOperationResponse() {
    // destination and errors are nullable and default to null, so a single operation can leave
    // errors unset and an operation without a target can leave destination unset.
    static const Record record = std::move(Record("FileOperationResponse", "Response for file operations")
            .field("message", Type::string(), "Response message")
            .field("success", Type::boolean(), "Whether the operation succeeded")
            .field("source", Type::string(), "Source path as given")
            .field("destination", Type::string().or_null(), "Destination path as given", Default{nullptr})
            .field("errors", Type::array_of(Type::string()).or_null(), "Errors of a batch operation",
                   Default{nullptr}));
    return record;
}

const Record& FileUploadResponse() {
    static const Record record = std::move(Record("FileUploadResponse", "Response for file upload")
            .field("message", Type::string(), "Response message")
            .field("filename", Type::string(), "Stored file name")
            .field("path", Type::string(), "Stored file path relative to home")
            .field("size", Type::integer(), "Size of the stored file in bytes"));
    return record;
}

const Record& FileBatchOperationRequest() {
    // Only delete and move are accepted; destination is nullable, and its description ties it to
    // move.
    static const Record record = std::move(Record("FileBatchOperationRequest", "Request for batch file operations")
            .field("paths", Type::array_of(Type::string()), "List of file paths")
            .field("operation", Type::one_of({"delete", "move"}), "Operation type: delete, move")
            .field("destination", Type::string().or_null(), "Destination directory (for move operation)",
                   Default{nullptr}));
    return record;
}

const Record& FilePermissionRequest() {
    static const Record record = std::move(Record("FilePermissionRequest", "Request to set file permissions")
            .field("path", Type::string(), "File path")
            .field("permissions", Type::string(), "Permissions in octal (e.g., '755')"));
    return record;
}

const Record& FilePermissionResponse() {
    static const Record record = std::move(Record("FilePermissionResponse", "Response for permission change")
            .field("message", Type::string(), "Response message")
            .field("success", Type::boolean(), "Whether the change succeeded")
            .field("path", Type::string(), "Path as given")
            .field("permissions", Type::string(), "Permissions as given"));
    return record;
}

const Record& FileUploadQuery() {
    // The same shape as the delete and mkdir queries, with one path field; only its description
    // differs.
    static const Record record = path_query("FileUploadQuery", "Target directory path");
    return record;
}

const Record& FileUploadForm() {
    // The form has a single binary field, file; the target directory comes from FileUploadQuery.
    static const Record record = std::move(Record("Body_upload_file", "The uploaded file")
            .field("file", Type::binary(), "File to upload"));
    return record;
}

const Record& FileDownloadQuery() {
    // inline is an integer rather than a boolean and defaults to 0; a value of 1 selects inline
    // preview.
    static const Record record = std::move(path_query("FileDownloadQuery", "File path to download")
            .field("inline", Type::integer(), "Set to 1 for inline preview mode", Default{0}));
    return record;
}

const Record& FileDeleteQuery() {
    static const Record record = path_query("FileDeleteQuery", "Path to delete");
    return record;
}

const Record& FileMkdirQuery() {
    static const Record record = path_query("FileMkdirQuery", "Directory path to create");
    return record;
}

}  // namespace tc::schemas
