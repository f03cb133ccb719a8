#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tc {

// SHA-256 of the file's bytes, read in chunks of at most 1 MiB, as 64 lower-case hex digits.
// Throws std::system_error when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string sha256_hex(std::string_view data);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// `bytes` bytes from the system's random source, as lower-case hex digits (names that must not
// be guessed: session ids, temporary files). Throws std::system_error when the source fails.
std::string random_hex(std::size_t bytes);

}  // namespace tc
