/*
 * Gives each test its own new directory under the system's temporary folder and deletes it with
 * all its content when the TempDir goes out of scope. Copying is deleted, so only one object ever
 * removes a given directory.
 */
#pragma once
// A fresh directory per test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tc::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tc-utils-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place within pattern's buffer, so after success pattern
        // holds the created directory's name.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // Owner permissions are added first so that entries left without them can still be
        // removed. Errors are ignored since a destructor must not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tc::testing
