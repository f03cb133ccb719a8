// Where the store's files and its backup repository live.
#include <filesystem>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/directories.hpp"
#include "utils/home.hpp"

#include <spdlog/spdlog.h>

namespace tc {

namespace fs = std::filesystem;

// Order: a non-empty environment value wins, then the first candidate that exists, then the
// default path even if it is absent.
std::string ConfigManager::find_tarnwick_config() const {
    if (auto configured = env_value("TARNWICK_CONFIG_PATH"); configured && !configured->empty()) {
        return *configured;  // used as given: no "~" expansion, need not exist
    }
    for (const std::string& candidate : constants_.config_candidates) {
        // With an error code, a candidate that cannot be checked counts as absent instead of
        // throwing.
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return constants_.default_config_path;
}

std::string ConfigManager::default_server_config_path() const {
    // The server file sits beside the gateway file: a gateway file at /x/y/gw.json puts it in /x/y
    // under SERVER_CONFIG_FILE_NAME.
    return (fs::path(tarnwick_config_path_).parent_path() / SERVER_CONFIG_FILE_NAME).string();
}

std::string ConfigManager::resolve_backup_repo_dir() const {
    std::string chosen;
    if (auto configured = env_value("TARNWICK_CONF_BACKUP_DIR")) {
        chosen = *configured;  // an empty value too: it then fails below
    } else if (tarnwick_config_path_ == constants_.default_config_path) {
        chosen = constants_.default_backup_repo_dir;
    } else {
        chosen = (fs::path(tarnwick_config_path_).parent_path() / SIDE_BACKUP_DIR_NAME).string();
    }

    std::string used = chosen;
    bool created = false;
    try {
        // Only a permission error switches to the fallback directory; other errors, and a failure
        // to create the fallback, propagate.
        created = store_fs::create_directories(chosen, BACKUP_DIR_MODE);
    } catch (const fs::filesystem_error& error) {
        if (!store_fs::is_permission_error(error.code())) throw;
        used = constants_.fallback_backup_repo_dir;
        created = store_fs::create_directories(used, BACKUP_DIR_MODE);
        log_->warn("Cannot create backup dir {}, fallback to {}", chosen, used);
    }
    // A directory created just now returns here and skips the owner-only pass below, which runs
    // only on directories that existed already.
    if (created) {
        log_->info("Created backup directory {}", used);
        return used;
    }

    // Its git objects hold every version of the provider key.
    const store_fs::OwnerOnlyOutcome access = store_fs::restrict_to_owner(used);
    if (access.restricted) {
        log_->info("Backup directory {} was open to other users; restricted it and its content to the owner", used);
    } else if (access.was_open) {
        log_->warn("Backup directory {} is open to other users and could not be restricted ({}); consider chmod -R go-rwx",
                   used, access.problem);
    }
    return used;
}

}  // namespace tc
