// Moves, copies, deletions (single and in batches), permission changes and new
// directories. Each runs on the blocking pool; every path goes through the home root's
// resolutions first and every change through its descriptors.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "routers/files_handlers.hpp"
#include "services/files/entry_ops.hpp"
#include "services/files/tree_ops.hpp"
#include "utils/logging.hpp"

namespace tc::routers::files_api {

namespace {

namespace fs = std::filesystem;
using files::HomeRoot;

// Builds the success record shared by the single-entry operations. `destination` and `errors`
// default to JSON null, so delete and create_directory answer with both null; batch_operation
// reuses it and then overwrites `message` and `success`.
Json operation_answer(const char* message, const std::string& source, Json destination = nullptr,
                      Json errors = nullptr) {
    return Json{{"message", message},
                {"success", true},
                {"source", source},
                {"destination", std::move(destination)},
                {"errors", std::move(errors)}};
}

// The directory that would hold `destination`, or the destination itself, is protected.
bool destination_protected(const HomeRoot& home, const fs::path& destination) {
    // Both the destination and its parent are tested, and either one being protected refuses the
    // change.
    return home.is_protected_path(destination) || home.is_protected_path(destination.parent_path());
}

// The text of a request path names the protected link, whatever the entry is now.
bool names_protected_link(std::string_view text) {
    // Works on the request text, not the resolved path, so a protected link is recognised whatever
    // it points to now. Trailing slashes are dropped while more than one character remains, so
    // "name//" compares equal to "name" and a lone "/" is kept. The comparison is exact, so a
    // deeper path that ends in the same name does not match.
    std::string_view rest = files::strip_home_prefix(text);
    while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
    for (std::string_view name : files::PROTECTED_SYMLINKS) {
        if (rest == name) return true;
    }
    return false;
}

bool is_link(const fs::path& path) {
    // When status_own has nothing for the path, as for a missing entry, the path does not count as
    // a link.
    std::optional<struct stat> own = files::status_own(path);
    return own && S_ISLNK(own->st_mode);
}

// "755", "0o4755": octal digits with an optional 0o in front, up to the set-id and sticky bits.
mode_t parse_mode(const std::string& text) {
    // Only spaces and tabs are trimmed. Leading zeros are accepted, so "0755" and "755" give the
    // same mode.
    std::string_view digits(text);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
    if (digits.starts_with("0o") || digits.starts_with("0O")) digits.remove_prefix(2);
    // The length cap keeps the accumulator small before the range test. Twelve octal digits are at
    // most 36 bits.
    if (digits.empty() || digits.size() > 12) throw std::invalid_argument("invalid octal permissions: '" + text + "'");
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '7') throw std::invalid_argument("invalid octal permissions: '" + text + "'");
        // Each digit shifts the value by one octal place. For "0o4755" the digits "4755" give
        // 4*512 + 7*64 + 5*8 + 5 = 2541, which is 04755 and within 07777.
        value = value * 8 + static_cast<unsigned long>(c - '0');
    }
    // Anything above 07777 is refused. For example "10000" gives 4096.
    if (value > 07777) throw std::invalid_argument("permissions out of range: '" + text + "'");
    return static_cast<mode_t>(value);
}

}  // namespace

// The checks run in a fixed order: protected source (403), protected destination (403), missing
// source (404), link source (403). Only then are the destination's parents created and the move
// done.
http::HandlerResult move_file(const http::Request& request) {
    return guarded("Failed to move file: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const auto& source_text = request.record["source"].get_ref<const std::string&>();
        const auto& destination_text = request.record["destination"].get_ref<const std::string&>();
        // The source uses the symlink-preserving resolution, and is_link below then inspects that
        // entry.
        const fs::path source = home.resolve_path_preserve_symlink(source_text);
        const fs::path destination = home.resolve_path(destination_text);
        if (home.is_protected_path(source)) throw http::HttpError(403, "Cannot move files from protected directory");
        if (destination_protected(home, destination)) {
            throw http::HttpError(403, "Cannot move files to protected directory");
        }
        // status_followed follows links, so a link whose target is gone answers 404 here before
        // the link refusal is reached.
        if (!files::status_followed(source)) throw http::HttpError(404, "Source not found");
        if (is_link(source)) throw http::HttpError(403, "Cannot move symbolic links. Use copy instead.");
        // Missing parents are created first, so moving to "a/b/c.txt" works when "a/b" does not
        // exist yet.
        files::make_directories(home, destination.parent_path());
        files::move_entry(home, source, destination);
        // The answer echoes the texts as sent, not the resolved paths.
        return operation_answer("File moved successfully", source_text, destination_text);
    });
}

// Only the destination is checked for protection. Unlike move_file, a source inside a protected
// directory can be copied out, and the source is resolved without preserving a link.
http::HandlerResult copy_file(const http::Request& request) {
    return guarded("Failed to copy file: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const auto& source_text = request.record["source"].get_ref<const std::string&>();
        const auto& destination_text = request.record["destination"].get_ref<const std::string&>();
        const fs::path source = home.resolve_path(source_text);
        const fs::path destination = home.resolve_path(destination_text);
        if (destination_protected(home, destination)) throw http::HttpError(403, "Copy not allowed to this directory");
        if (!files::status_followed(source)) throw http::HttpError(404, "Source not found");
        files::make_directories(home, destination.parent_path());
        files::copy_entry(home, source, destination);
        return operation_answer("File copied successfully", source_text, destination_text);
    });
}

http::HandlerResult delete_file(const http::Request& request) {
    return guarded("Failed to delete file: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const auto& text = request.query_record["path"].get_ref<const std::string&>();
        // The name test runs before any resolution, so the protected link is refused by its text
        // alone.
        if (names_protected_link(text)) throw http::HttpError(403, "Cannot delete protected symbolic link: " + text);
        const fs::path target = home.resolve_path_preserve_symlink(text);
        // The home root itself is refused along with protected paths.
        if (home.is_protected_path(target) || target == home.base()) {
            throw http::HttpError(403, "Delete not allowed in this directory");
        }
        if (!files::status_followed(target)) throw http::HttpError(404, "File not found");
        files::remove_entry(home, target);
        return operation_answer("File deleted successfully", text);
    });
}

// Each path succeeds or fails on its own. A failure is recorded in `errors` and the loop goes on,
// so one bad path never stops the rest. `success` is true only when no path failed.
http::HandlerResult batch_operation(const http::Request& request) {
    return guarded("Batch operation failed: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const Json& record = request.record;
        const auto& operation = record["operation"].get_ref<const std::string&>();
        const Json& destination_value = record["destination"];
        // A destination that is null, not a string, or an empty string counts as absent.
        const bool has_destination =
            destination_value.is_string() && !destination_value.get_ref<const std::string&>().empty();
        std::vector<std::string> done;
        Json errors = Json::array();
        for (const Json& item : record["paths"]) {
            const auto& text = item.get_ref<const std::string&>();
            try {
                // This name test runs for every operation, move included.
                if (names_protected_link(text)) {
                    throw http::HttpError(403, "Cannot delete protected symbolic link: " + text);
                }
                const fs::path target = home.resolve_path_preserve_symlink(text);
                // The home root is refused only for "delete"; for a move, only protected paths are
                // refused here.
                if (home.is_protected_path(target) || (operation == "delete" && target == home.base())) {
                    throw http::HttpError(403, "Operation not allowed on protected path: " + text);
                }
                std::optional<fs::path> destination;
                // The destination is resolved inside the per-item try, so a failure there is
                // charged to that item. For any operation other than "move" it stays empty.
                if (operation == "move" && has_destination) {
                    destination = home.resolve_path(destination_value.get_ref<const std::string&>());
                    if (home.is_protected_path(*destination)) {
                        throw http::HttpError(403, "Move not allowed to protected directory");
                    }
                }
                // Any operation other than "delete" takes the move branch. An unknown operation
                // name therefore fails each non-link item with the runtime error below.
                if (operation == "delete") {
                    files::remove_entry(home, target);
                } else {
                    if (is_link(target)) {
                        throw http::HttpError(403, "Cannot move symbolic link: " + text + ". Use copy instead.");
                    }
                    if (!destination) throw std::runtime_error("Destination required for move operation");
                    // Each item keeps its own name under the destination, e.g. "docs/a.txt" with
                    // destination "backup" goes to "backup/a.txt". Unlike move_file, no parent
                    // directories are created.
                    files::move_entry(home, target, *destination / target.filename());
                }
                done.push_back(text);
            } catch (const http::HttpError& refusal) {
                // An HttpError's detail may be any JSON. Non-strings are dumped, giving entries
                // such as "x: 403: Move not allowed to protected directory".
                const std::string detail =
                    refusal.detail.is_string() ? refusal.detail.get<std::string>() : refusal.detail.dump();
                errors.push_back(text + ": " + std::to_string(refusal.status) + ": " + detail);
            } catch (const std::exception& failure) {
                errors.push_back(text + ": " + failure.what());
            }
        }
        std::string source;
        // The successful paths are joined in order with ", " between them.
        for (const auto& path : done) source += (source.empty() ? "" : ", ") + path;
        const bool success = errors.empty();
        // `errors` stays null when every path succeeded. The empty message passed here is replaced
        // on the next line.
        Json answer = operation_answer("", source, nullptr, success ? Json(nullptr) : std::move(errors));
        answer["message"] = "Batch " + operation + " completed";
        answer["success"] = success;
        return answer;
    });
}

// The mode text is parsed only after the existence check, so a bad mode on a missing file answers
// 404. parse_mode's invalid_argument is not an HttpError, so guarded turns it into a 500.
http::HandlerResult set_permissions(const http::Request& request) {
    return guarded("Failed to set permissions: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const auto& text = request.record["path"].get_ref<const std::string&>();
        const auto& permissions = request.record["permissions"].get_ref<const std::string&>();
        const fs::path target = home.resolve_path(text);
        if (home.is_protected_path(target)) throw http::HttpError(403, "Permission change not allowed in this directory");
        if (!files::status_followed(target)) throw http::HttpError(404, "File not found");
        files::set_mode(home, target, parse_mode(permissions));
        // The permissions are echoed exactly as sent, before trimming or prefix removal.
        return Json{{"message", "Permissions updated successfully"},
                    {"success", true},
                    {"path", text},
                    {"permissions", permissions}};
    });
}

// status_followed matches any existing entry, a regular file included, so any of them answers 400
// "Directory already exists". make_directories also creates missing parents.
http::HandlerResult create_directory(const http::Request& request) {
    return guarded("Failed to create directory: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const auto& text = request.query_record["path"].get_ref<const std::string&>();
        const fs::path target = home.resolve_path(text);
        if (home.is_protected_path(target)) throw http::HttpError(403, "Cannot create directory in protected location");
        if (files::status_followed(target)) throw http::HttpError(400, "Directory already exists");
        files::make_directories(home, target);
        return operation_answer("Directory created successfully", text);
    });
}

}  // namespace tc::routers::files_api
