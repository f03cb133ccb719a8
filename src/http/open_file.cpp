/*
 * Opens a path read-only once, keeps the descriptor and size only when fstat shows a regular file,
 * and the destructor closes the descriptor it was given.
 */
#include "http/open_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tc::http {

std::shared_ptr<const OpenFile> OpenFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<const OpenFile>(fd, static_cast<std::uint64_t>(info.st_size));
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tc::http
