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

}  // namespace tc::http
