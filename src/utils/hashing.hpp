#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tc {

// SHA-256 of the file's bytes, read in 1 MiB chunks, as 64 lower-case hex digits.
// Throws std::system_error when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string sha256_hex(std::string_view data);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tc
