/*
 * Serves files from under a root directory. resolve_static_file turns a request's relative path
 * into a canonical regular file inside the root, and open_version opens it and takes its size and
 * time from that same descriptor. static_file_answer then picks the plain file or a precompressed
 * sibling named by content_coding_suffix, builds the entity tag and validators, answers 304 when
 * the client's copy is current, and otherwise returns a file response. content_type_for and
 * cache_control_for derive headers from the extension and the path.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <utility>

#include "http/content_coding.hpp"
#include "http/validators.hpp"
#include "utils/text.hpp"

namespace tc::http {

namespace fs = std::filesystem;

namespace {

// A file opened once and described by the status of that descriptor: what is checked is
// what is sent.
struct FileVersion {
    // Shared, so a response can keep the open file past the life of this struct; OpenFile gets the
    // descriptor and the size read by fstat.
    std::shared_ptr<const OpenFile> file;
    struct timespec modified {};
    std::uint64_t size = 0;
};

std::optional<FileVersion> open_version(const fs::path& path) {
    // O_NONBLOCK: a pipe swapped in for the file must not hold the loop at open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // A directory, device or FIFO is refused here, and its descriptor is closed on this path since
    // no OpenFile holds it yet.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    FileVersion version;
    version.size = static_cast<std::uint64_t>(info.st_size);
    version.file = std::make_shared<const OpenFile>(fd, version.size);
    version.modified = info.st_mtim;
    return version;
}

// Seconds are compared first, nanoseconds only on a tie: {10, 5} against {10, 5} is true, {9,
// 999999999} against {10, 0} false.
bool not_older(const struct timespec& copy, const struct timespec& original) {
    return copy.tv_sec != original.tv_sec ? copy.tv_sec > original.tv_sec : copy.tv_nsec >= original.tv_nsec;
}

void append_hex(std::string& out, std::uint64_t value) {
    char digits[16];
    // Lowercase hex without leading zeros; 16 digits hold any 64-bit value, so the buffer never
    // runs out.
    auto [end, _] = std::to_chars(digits, digits + sizeof digits, value, 16);
    out.append(digits, end);
}

// Size and modification time of the bytes sent, and their coding: each copy has a tag of
// its own, so a cache never takes one coding's bytes for another's.
std::string entity_tag(const FileVersion& version, ContentCoding coding) {
    std::string tag = "\"";
    append_hex(tag, version.size);
    tag += '-';
    // Nanoseconds since the epoch: a 255-byte file modified at {1 s, 500 ns} gives "ff-3b9acbf4",
    // with "-" and the coding's name after it for a compressed copy.
    append_hex(tag, static_cast<std::uint64_t>(version.modified.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(version.modified.tv_nsec));
    if (coding != ContentCoding::identity) {
        tag += '-';
        tag += content_coding_name(coding);
    }
    tag += '"';
    return tag;
}

// Every Accept-Encoding field of the request, read as one list. No field: the file as it is.
std::optional<AcceptedCodings> accepted_codings(const Request& request) {
    std::string joined;
    bool seen = false;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!iequals(name, "Accept-Encoding")) continue;
        // Repeated fields are joined with ", ", as the parts of one list.
        if (seen) joined += ", ";
        seen = true;
        // Past MAX_ACCEPT_ENCODING_BYTES the header is ignored as a whole, and static_file_answer
        // keeps the identity coding.
        if (joined.size() + value.size() > MAX_ACCEPT_ENCODING_BYTES) return std::nullopt;
        joined += value;
    }
    if (!seen) return AcceptedCodings{};
    return parse_accept_encoding(joined);
}

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view relative) {
    // An embedded NUL is refused before the path reaches any filesystem call.
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path rel(relative);
    // Absolute paths and any ".." component are refused by their text before anything is resolved,
    // so "a/../b" fails even though it stays inside the root.
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // canonical resolves symbolic links and fails on a missing file, so a link pointing out of the
    // root is caught by the prefix test below.
    fs::path real = fs::canonical(real_root / rel, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    // Compares path components, not characters: root /srv/www passes /srv/www/a.css but not
    // /srv/www2/a.css, which a plain string prefix test would let through.
    auto [root_end, _] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end()) return std::nullopt;
    return real;
}

std::string content_type_for(const fs::path& file) {
    static const std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
    }};
    // The extension is compared in lower case, so "LOGO.PNG" gets image/png; an unknown extension
    // or none gets application/octet-stream.
    const std::string ext = to_lower_ascii(file.extension().string());
    for (const auto& [suffix, type] : types) {
        if (suffix == ext) return std::string(type);
    }
    return "application/octet-stream";
}

std::string_view cache_control_for(std::string_view relative) {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (relative.starts_with("assets/")) return "public, max-age=31536000, immutable";
    return no_cache;
}

std::optional<Response> static_file_answer(const fs::path& root, std::string_view relative, Request& request,
                                           std::string_view cache_control) {
    // A missing file, a path outside the root or a file that cannot be opened gives nullopt,
    // leaving the request to the caller.
    const auto plain_path = resolve_static_file(root, relative);
    if (!plain_path) return std::nullopt;
    std::optional<FileVersion> plain = open_version(*plain_path);
    if (!plain) return std::nullopt;

    // A copy older than the file belongs to an earlier build: never sent, and not counted.
    std::optional<FileVersion> br;
    std::optional<FileVersion> gzip;
    for (ContentCoding coding : {ContentCoding::br, ContentCoding::gzip}) {
        // Each compressed sibling goes through the same resolution, so one outside the root or
        // missing is skipped.
        const auto path = resolve_static_file(root, std::string(relative) + std::string(content_coding_suffix(coding)));
        if (!path) continue;
        std::optional<FileVersion> copy = open_version(*path);
        if (copy && not_older(copy->modified, plain->modified)) (coding == ContentCoding::br ? br : gzip) = std::move(copy);
    }
    const bool has_copy = br || gzip;

    const std::string* range = request.headers.find("Range");
    ContentCoding coding = ContentCoding::identity;
    // With a Range header the plain file is used, so byte ranges always count bytes of the
    // uncompressed file.
    if (has_copy && range == nullptr) {
        if (auto accepted = accepted_codings(request)) coding = choose_content_coding(*accepted, br.has_value(), gzip.has_value());
    }
    const FileVersion& chosen = coding == ContentCoding::br ? *br : coding == ContentCoding::gzip ? *gzip : *plain;
    const std::string etag = entity_tag(chosen, coding);
    // Last-Modified and If-Modified-Since work in whole seconds of the chosen version, while the
    // entity tag keeps nanoseconds.
    const std::int64_t modified = chosen.modified.tv_sec;

    // Sent alike with the file and with a 304.
    Headers validators;
    validators.set("Cache-Control", std::string(cache_control));
    // Vary is sent only when a compressed copy exists, since only then can the answer differ by
    // Accept-Encoding.
    if (has_copy) validators.set("Vary", "Accept-Encoding");
    validators.set("ETag", etag);
    validators.set("Last-Modified", http_date(modified));

    bool unchanged = false;
    // If-None-Match takes precedence: If-Modified-Since is read only when no If-None-Match field
    // is present.
    if (const std::string* none_match = request.headers.find("If-None-Match")) {
        unchanged = none_match_hits(*none_match, etag);
    } else if (const std::string* since = request.headers.find("If-Modified-Since")) {
        const auto date = parse_http_date(trim_whitespace_view(*since));
        // Unchanged when the chosen version's second is at or before the client's date; a date
        // that fails to parse sends the file.
        unchanged = date && modified <= *date;
    }
    if (unchanged) {
        Response not_modified;
        not_modified.status = 304;
        not_modified.headers = std::move(validators);
        return not_modified;
    }
    // A range under a stale If-Range would splice two versions: the whole file goes instead.
    if (range != nullptr) {
        const std::string* if_range = request.headers.find("If-Range");
        // Range is erased from the request itself, which is why the request comes by non-const
        // reference.
        if (if_range != nullptr && !if_range_holds(*if_range, etag, modified)) request.headers.erase("Range");
    }

    // The content type comes from the plain path, so a compressed copy is labelled as the file it
    // encodes, with Content-Encoding naming the coding.
    Response response = Response::from_file(chosen.file, content_type_for(*plain_path));
    if (coding != ContentCoding::identity) response.headers.set("Content-Encoding", std::string(content_coding_name(coding)));
    // The validators are added after Content-Encoding, so the file answer carries the same
    // validators as a 304 would.
    for (const auto& [name, value] : validators.fields()) response.headers.set(name, value);
    return response;
}

}  // namespace tc::http
