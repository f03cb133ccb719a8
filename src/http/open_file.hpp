#pragma once
// A regular file opened once and sent from its descriptor: what is checked is what is
// sent, with no window between a check and a second open.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tc::http {

class OpenFile {
public:
    // The regular file at `path`, opened read-only; nullptr when it cannot be opened or is
    // not a regular file.
    static std::shared_ptr<const OpenFile> open(const std::filesystem::path& path);

    // Takes ownership of `fd`.
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace tc::http
