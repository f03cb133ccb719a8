#include "services/config_manager/config_manager.hpp"

#include <filesystem>

#include "services/config_manager/directories.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace tc {

namespace fs = std::filesystem;

ConfigManager::ConfigManager(std::optional<std::string> tarnwick_config_path,
                             std::optional<std::string> server_config_path)
    : ConfigManager(StoreConstants::from_environment(), std::move(tarnwick_config_path),
                    std::move(server_config_path)) {}

ConfigManager::ConfigManager(StoreConstants constants, std::optional<std::string> tarnwick_config_path,
                             std::optional<std::string> server_config_path)
    : constants_(std::move(constants)), log_(log::get("config_manager")) {
    // The token never changes while the process runs; mask it before anything can log it.
    bearer_token_ = env_value("TARNWICK_CONSOLE_API_TOKEN");
    if (bearer_token_) log::register_secret(*bearer_token_);

    const auto given = [](const std::optional<std::string>& path) { return path && !path->empty(); };
    tarnwick_config_path_ = given(tarnwick_config_path) ? *tarnwick_config_path : find_tarnwick_config();
    server_config_path_ = given(server_config_path) ? *server_config_path : default_server_config_path();
    backup_repo_dir_ = resolve_backup_repo_dir();
    backup_file_path_ = (fs::path(backup_repo_dir_) / BACKUP_FILE_NAME).string();
    last_observed_config_hash_.reset();

    store_fs::create_directories(fs::path(tarnwick_config_path_).parent_path());
    store_fs::create_directories(fs::path(server_config_path_).parent_path());

    std::lock_guard lock(mutex_);
    tarnwick_config_ = Json::object();
    server_config_ = ServerConfig{};
    load_configs_unlocked();
    sync_backup_with_git_unlocked(std::string(REASON_STARTUP), true);
}

}  // namespace tc
