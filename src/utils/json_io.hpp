#pragma once
// Reading and writing JSON the way the gateway's files need it: member order kept,
// floats in their shortest round-trip form, bounded nesting, atomic replacement.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace tc {

using Json = nlohmann::ordered_json;

namespace json_io {

// Documents nested deeper than this are refused, so no input can exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// Raised for text that is not JSON, not UTF-8, or nested beyond the limit.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON document. Throws JsonParseError with a readable message.
Json parse(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Serialises like the files' established layout: indent > 0 gives one member per line
// with ": " between key and value; indent < 0 gives the compact form (",", ":").
// Floats use the shortest round-trip digits laid out as 1.0, 0.0001, 1e-05,
// 1000000000000000.0, 1e+16. Non-ASCII stays UTF-8 unless ensure_ascii is set
// (then \uXXXX in lower case). Invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value, int indent = 2, bool ensure_ascii = false);

// Reads a whole file and parses it. Throws std::system_error (cannot read) or
// JsonParseError (not JSON). A UTF-8 byte-order mark counts as invalid JSON.
Json read_file(const std::filesystem::path& path, int max_depth = MAX_JSON_DEPTH);

// Reads a whole file as bytes. A file longer than `max_bytes` is refused (EFBIG) without
// reading more than `max_bytes` + 1 of it. Throws std::system_error.
std::string read_text_file(const std::filesystem::path& path,
                           std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Replaces a file atomically: a temporary file in the same directory is written,
// flushed and renamed over the old one. A symbolic link at `path` is written through
// to its target. Permission bits: `mode` when given (set before any byte is written),
// else those of the existing file (its owner too where allowed), else `new_file_mode` when
// given, else 0666 & ~umask.
// Throws std::system_error; the old file is untouched on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt,
                       std::optional<mode_t> new_file_mode = std::nullopt);

// Removes the temporaries that write_file_atomic left beside `path` when its process died
// before the rename; a temporary that a writer still holds is left alone. Every write of a
// file does this for that file first; call it at start for files that are written rarely.
void remove_abandoned_temporaries(const std::filesystem::path& path);

}  // namespace json_io
}  // namespace tc
