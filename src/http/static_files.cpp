#include "http/static_files.hpp"

#include <array>
#include <utility>

#include "utils/text.hpp"

namespace tc::http {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path rel(relative);
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::canonical(real_root / rel, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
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

}  // namespace tc::http
