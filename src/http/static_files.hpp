#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tc::http
