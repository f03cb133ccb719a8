#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tc::http {

// The regular file at `relative` below `root`, or nothing when it is missing or the
// path would leave the root (through "..", an absolute path or a symbolic link).
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         std::string_view relative);

// Content type by file name extension.
std::string content_type_for(const std::filesystem::path& file);

// Cache-Control for a file of the web interface, by its path below the static directory:
// files under assets/ carry a content hash in their names and never change, so browsers
// may keep them for a year; everything else (index.html above all) is checked each time,
// so a new build is picked up at the next load.
std::string_view cache_control_for(std::string_view relative);
inline constexpr std::string_view no_cache = "no-cache";

// The answer for the file at `relative` below `root` (resolved as above), or nothing when
// there is no such file. A copy compressed ahead of time beside it (`<name>.br`,
// `<name>.gz`) is sent instead when the request's Accept-Encoding takes it and the copy is
// not older than the file; the answer then keeps the file's content type and says
// `Content-Encoding`. Each answer carries `Vary: Accept-Encoding` when such a copy exists,
// an entity tag of its own bytes, `Last-Modified` and `cache_control`, and is answered 304
// when the request's validators still hold. A request for a byte range gets the file as it
// is (a range applies to those bytes, and If-Range is checked against them).
std::optional<Response> static_file_answer(const std::filesystem::path& root, std::string_view relative,
                                           Request& request, std::string_view cache_control);

}  // namespace tc::http
