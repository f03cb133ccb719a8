// Writing both files from the published state. Saves never raise: they log and report false.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/directories.hpp"

#include <spdlog/spdlog.h>

namespace tc {

namespace fs = std::filesystem;

bool ConfigManager::save_tarnwick_config_unlocked() {
    try {
        store_fs::create_directories(fs::path(tarnwick_config_path_).parent_path());
        // Replaced atomically; an existing file keeps its mode, a symbolic link is written through.
        json_io::write_file_atomic(tarnwick_config_path_, json_io::dump(*snapshot()->tarnwick_config, 2, false),
                                   std::nullopt, NEW_TARNWICK_CONFIG_MODE);
    } catch (const std::exception& error) {
        log_->error("Error saving Tarnwick config: {}", error.what());
        return false;
    }
    return sync_backup_with_git_unlocked(BackupReason::post_api_write, true).reference.has_value();
}

bool ConfigManager::save_server_config_unlocked() {
    try {
        store_fs::create_directories(fs::path(server_config_path_).parent_path());
        json_io::write_file_atomic(server_config_path_, json_io::dump(snapshot()->server_config.to_json(), 2, false),
                                   SERVER_CONFIG_MODE);
        // The mode of a file reached through a symbolic link, or made by an older version.
        if (::chmod(server_config_path_.c_str(), SERVER_CONFIG_MODE) != 0) {
            throw std::system_error(errno, std::generic_category(), "chmod " + server_config_path_);
        }
    } catch (const std::exception& error) {
        log_->error("Error saving server config: {}", error.what());
        return false;
    }
    return true;
}

}  // namespace tc
