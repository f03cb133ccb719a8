/*
 * Lists a directory under the home root one page at a time and builds the route group of the file
 * endpoints. The listing reads every entry's name and type with fstatat, relative to one opened
 * directory descriptor. It sorts directories first and then by a case-folded key. Only for the
 * requested page does it stat the entries again and build their full descriptions. list_files runs
 * inside guarded with the prefix "Failed to list files: ". It throws HttpError 404, 400 or 403 for
 * a missing path, a non-directory or a refused open.
 */
#include "routers/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "routers/files_handlers.hpp"
#include "schemas/files.hpp"
#include "services/files/entry_ops.hpp"
#include "services/files/file_info.hpp"

namespace tc::routers {

namespace files_api {

namespace {

namespace fs = std::filesystem;
using files::HomeRoot;

// What the sort needs of an entry; its status is read again for the page alone, so a
// listing of 100,000 entries holds names, not statuses.
struct ListedEntry {
    // The entry's own name, used again to stat the entry when its page is built.
    std::string name;
    // Compared bytewise; built once per entry by sort_key_of.
    std::string sort_key;
    // True for a directory and for a symbolic link whose target is a directory, so such links sort
    // among the directories.
    bool is_dir = false;
};

// Appends the UTF-8 bytes of a code point.
void append_utf8(std::string& out, char32_t cp) {
    // Only two-byte values arrive from sort_key_of, because folded code points stay below 0x800;
    // e.g. 0xE9 gives C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The lower-cased name that listings sort by: ASCII, Latin-1, Greek and Cyrillic capitals
// folded; every other byte kept, so the order stays that of code points.
std::string sort_key_of(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed two-byte sequence is decoded, e.g. É (C3 89) gives U+00C9. Other lead
        // bytes, and a lead byte without its continuation, are copied unchanged one byte at a
        // time.
        if ((c & 0xE0) == 0xC0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
            char32_t cp = static_cast<char32_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3F));
            // These ranges fold by adding 0x20: Latin-1 U+00C0 to U+00DE except × (U+00D7), Greek
            // U+0391 to U+03AB except U+03A2, and Cyrillic U+0410 to U+042F. So U+00C9 becomes
            // U+00E9 and U+0391 becomes U+03B1.
            if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
                (cp >= 0x410 && cp <= 0x42F)) {
                cp += 0x20;
            } else if (cp >= 0x400 && cp <= 0x40F) {
                // Cyrillic U+0400 to U+040F lie 0x50 below their small letters: Ё U+0401 becomes ё
                // U+0451.
                cp += 0x50;
            }
            append_utf8(key, cp);
            i += 2;
            continue;
        }
        key += static_cast<char>(c);
        ++i;
    }
    return key;
}

bool is_listed(std::string_view name, bool show_hidden, bool show_tarnwick_dir) {
    // Names starting with a dot are hidden unless show_hidden is set. .tarnwick alone is also
    // shown when show_tarnwick_dir is set.
    if (show_hidden || !name.starts_with('.')) return true;
    return show_tarnwick_dir && name == ".tarnwick";
}

std::optional<std::string> link_text_at(int dir_fd, const std::string& name) {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size());
    // Returns nullopt when readlinkat fails, e.g. when the entry was replaced by a non-link
    // between the two stats.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace

http::HandlerResult list_files(const http::Request& request) {
    return guarded("Failed to list files: ", [&]() -> http::HandlerResult {
        const Json& record = request.record;
        const HomeRoot& home = HomeRoot::instance();
        const fs::path directory = home.resolve_path(record["path"].get<std::string>());
        // A missing path gives 404, and a path whose status is not a directory gives 400.
        std::optional<struct stat> status = files::status_followed(directory);
        if (!status) throw http::HttpError(404, "Directory not found");
        if (!S_ISDIR(status->st_mode)) throw http::HttpError(400, "Path is not a directory");

        UniqueFd dir_fd;
        try {
            dir_fd = home.open(directory, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& e) {
            // Only EACCES and EPERM become 403; any other open failure is rethrown for guarded to
            // report.
            if (e.code().value() == EACCES || e.code().value() == EPERM) throw http::HttpError(403, "Permission denied");
            throw;
        }
        // fdopendir takes a duplicate because the DIR owns its descriptor and closedir closes it.
        // dir_fd stays open for the fstatat calls of the page.
        DIR* dir = ::fdopendir(::dup(dir_fd.get()));
        if (dir == nullptr) throw std::system_error(errno, std::generic_category(), directory.string());
        const bool show_hidden = record["show_hidden"].get<bool>();
        const bool show_tarnwick_dir = record["show_tarnwick_dir"].get<bool>();

        // Every entry is examined (statuses only), sorted, and described for the page alone.
        std::vector<ListedEntry> entries;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || !is_listed(name, show_hidden, show_tarnwick_dir)) continue;
            struct stat own {};
            // An entry that vanishes between readdir and fstatat is skipped. AT_SYMLINK_NOFOLLOW
            // stats a link itself, not its target.
            if (::fstatat(dir_fd.get(), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            ListedEntry listed{std::string(name), sort_key_of(name), S_ISDIR(own.st_mode)};
            if (S_ISLNK(own.st_mode)) {
                struct stat target {};
                // A broken link, or one pointing to a non-directory, keeps is_dir false and sorts
                // among the files.
                listed.is_dir = ::fstatat(dir_fd.get(), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
            }
            entries.push_back(std::move(listed));
        }
        ::closedir(dir);
        // Directories come first, then entries by sort key. stable_sort keeps readdir order for
        // equal keys, e.g. "Readme" and "readme", which are both keyed "readme".
        std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
            if (a.is_dir != b.is_dir) return a.is_dir;
            return a.sort_key < b.sort_key;
        });

        const auto page = record["page"].get<std::int64_t>();
        const auto page_size = record["page_size"].get<std::int64_t>();
        // total counts every entry the filter kept, including any whose page stat later fails.
        const auto total = static_cast<std::int64_t>(entries.size());
        const std::string current = home.relative(directory);
        Json items = Json::array();
        // A page far beyond the end must not overflow the start position.
        if (page - 1 <= total / page_size) {
            // page_size must be positive, and page at least 1. The check keeps first at or below
            // total. Example: for total 120 and page_size 50, page 3 starts at 100 and yields 20
            // items, while page 4 fails the check and gets an empty page.
            const std::int64_t first = (page - 1) * page_size;
            for (std::int64_t i = first; i < std::min(total, first + page_size); ++i) {
                ListedEntry& entry = entries[static_cast<std::size_t>(i)];
                struct stat own {};
                // Each page entry is statted again. One removed since the scan is skipped, so a
                // page may hold fewer than page_size items.
                if (::fstatat(dir_fd.get(), entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
                std::optional<struct stat> followed = own;
                std::optional<std::string> target;
                if (S_ISLNK(own.st_mode)) {
                    struct stat through {};
                    // For a link, followed is the target's status, or nullopt when the target
                    // cannot be reached, and target holds the link text.
                    followed = ::fstatat(dir_fd.get(), entry.name.c_str(), &through, 0) == 0
                                   ? std::optional<struct stat>(through)
                                   : std::nullopt;
                    target = link_text_at(dir_fd.get(), entry.name);
                }
                // Paths are relative to the home root. At the root itself, where relative gives
                // ".", the bare name is used.
                std::string path = current == "." ? entry.name : current + "/" + entry.name;
                items.push_back(
                    files::file_info_from(std::move(entry.name), std::move(path), own, followed, std::move(target)));
            }
        }
        // total_pages rounds up: 120 entries at 50 per page give 3, and an empty directory gives
        // 0.
        return Json{{"message", "Files listed successfully"},
                    {"items", std::move(items)},
                    {"total", total},
                    {"page", page},
                    {"page_size", page_size},
                    {"total_pages", (total + page_size - 1) / page_size},
                    {"current_path", current}};
    });
}

}  // namespace files_api

// The list, move, copy, delete, batch, permissions and mkdir handlers capture nothing; only upload
// and download take the context.
http::RouteGroup files_routes(RouterContext& state) {
    using namespace files_api;
    // The error codes 401 and 403 are shared by every route except download, which lists 404 as
    // well.
    const std::vector<int> refusals{401, 403};
    return {"files", "/api/files", "files",
            {
                {.method = "POST",
                 .path = "/list",
                 .operation = "list_files",
                 .summary = "List Files",
                 .request = &schemas::FileListRequest(),
                 .response = &schemas::FileListResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return list_files(r); }},
                {.method = "POST",
                 .path = "/upload",
                 .operation = "upload_file",
                 .summary = "Upload File",
                 .query = &schemas::FileUploadQuery(),
                 .response = &schemas::FileUploadResponse(),
                 .form = &schemas::FileUploadForm(),
                 .errors = refusals,
                 .async_handler = [&state](http::Request& r) { return upload_file(state, r); },
                 .body = http::BodyMode::streamed,
                 // Bounded by the file system's free space: a full disk fails the upload and
                 // removes what was written.
                 .max_body_bytes = std::numeric_limits<std::size_t>::max()},
                {.method = "GET",
                 .path = "/download",
                 .operation = "download_file",
                 .summary = "Download File",
                 .query = &schemas::FileDownloadQuery(),
                 .errors = {401, 403, 404},
                 .handler = [&state](http::Request& r) { return download_file(state, r); },
                 .response_description = "The file, or a ZIP archive of the directory"},
                {.method = "POST",
                 .path = "/move",
                 .operation = "move_file",
                 .summary = "Move File",
                 .request = &schemas::FileOperationRequest(),
                 .response = &schemas::FileOperationResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return move_file(r); }},
                {.method = "POST",
                 .path = "/copy",
                 .operation = "copy_file",
                 .summary = "Copy File",
                 .request = &schemas::FileOperationRequest(),
                 .response = &schemas::FileOperationResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return copy_file(r); }},
                {.method = "DELETE",
                 .path = "/delete",
                 .operation = "delete_file",
                 .summary = "Delete File",
                 .query = &schemas::FileDeleteQuery(),
                 .response = &schemas::FileOperationResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return delete_file(r); }},
                {.method = "POST",
                 .path = "/batch",
                 .operation = "batch_operation",
                 .summary = "Batch Operation",
                 .request = &schemas::FileBatchOperationRequest(),
                 .response = &schemas::FileOperationResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return batch_operation(r); }},
                {.method = "POST",
                 .path = "/permissions",
                 .operation = "set_permissions",
                 .summary = "Set Permissions",
                 .request = &schemas::FilePermissionRequest(),
                 .response = &schemas::FilePermissionResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return set_permissions(r); }},
                {.method = "POST",
                 .path = "/mkdir",
                 .operation = "create_directory",
                 .summary = "Create Directory",
                 .query = &schemas::FileMkdirQuery(),
                 .response = &schemas::FileOperationResponse(),
                 .errors = refusals,
                 .handler = [](http::Request& r) { return create_directory(r); }},
            }};
}

}  // namespace tc::routers
