#include "services/config_manager/directories.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tc::store_fs {

namespace fs = std::filesystem;

void create_directories(const fs::path& dir, std::optional<mode_t> mode) {
    if (dir.empty()) {
        throw fs::filesystem_error("cannot create directories", dir,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    if (!mode) {
        fs::create_directories(dir);
        return;
    }
    // "a/b/" names the directory "a/b".
    const fs::path target = dir.has_filename() ? dir : dir.parent_path();
    const fs::path parent = target.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    if (::mkdir(target.c_str(), *mode) != 0) {
        const int error = errno;
        if (error == EEXIST && fs::is_directory(dir, ec)) return;  // made meanwhile by someone else
        throw fs::filesystem_error("cannot create directory", dir,
                                   std::error_code(error, std::generic_category()));
    }
}

bool is_permission_error(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

}  // namespace tc::store_fs
