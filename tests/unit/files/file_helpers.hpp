#pragma once
// Small file helpers shared by the file manager's unit tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tc::testing {

// Writes the file, creating the directories above it.
inline void write_file(const std::filesystem::path& path, const std::string& content = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tc::testing
