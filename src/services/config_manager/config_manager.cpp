#include "services/config_manager/config_manager.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "async/serial_lane.hpp"
#include "services/config_manager/directories.hpp"
#include "services/config_manager/write_frame_types.hpp"
#include "utils/home.hpp"
#include "utils/json_io.hpp"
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
    history_ = std::make_unique<GitHistory>(resolve_backup_repo_dir(), log_);
    last_observed_config_hash_.reset();

    create_config_directory(tarnwick_config_path_);
    create_config_directory(server_config_path_);
    // A process killed while writing one of these files leaves its temporary beside it;
    // nothing else would ever remove the agent files' ones.
    for (const auto& path : {tarnwick_config_path_, server_config_path_, constants_.auth_profiles_path,
                             constants_.agent_models_path}) {
        json_io::remove_abandoned_temporaries(path);
    }

    std::lock_guard lock(mutex_);
    publish_unlocked(std::make_shared<const Json>(Json::object()), ServerConfig{});
    load_configs_unlocked();
    sync_backup_with_git_unlocked(BackupReason::startup, true);
}

ConfigManager::~ConfigManager() { lane_.reset(); }

thread_local bool ConfigManager::editing_ = false;

void ConfigManager::start_lane(async::EventLoop& loop) {
    if (lane_) throw StoreMisuse("The store's lane is already started");
    lane_ = std::make_unique<async::SerialLane>(loop, "store");
}

std::size_t ConfigManager::queued_operations() const { return lane_ ? lane_->pending() : 0; }

std::unique_lock<std::mutex> ConfigManager::hold_store() const {
    // Waiting for the lock, or running git under it, on the loop would stall every client.
    if (lane_ && !lane_->running_here()) {
        throw StoreMisuse("A store operation was started off the store's lane; await its lane form instead");
    }
    return std::unique_lock<std::mutex>(mutex_);
}

void ConfigManager::create_config_directory(const std::string& file_path) const {
    const fs::path dir = fs::path(file_path).parent_path();
    if (store_fs::create_directories(dir)) log_->info("Created directory {}", dir.string());
}

std::shared_ptr<const StoreState> ConfigManager::snapshot() const {
    // The published state is older than the edit's copies: a decision made on it can undo
    // or contradict what the same write has just changed.
    if (editing_) throw StoreMisuse("An edit read the published state; it reads its WriteScope instead");
    std::lock_guard lock(snapshot_mutex_);
    return state_;
}

void ConfigManager::publish_unlocked(std::shared_ptr<const Json> tarnwick_config, ServerConfig server_config) {
    auto next = std::make_shared<const StoreState>(StoreState{std::move(tarnwick_config), std::move(server_config)});
    // Keys read or edited in must be masked before anything can log them.
    register_secrets(*next);
    std::shared_ptr<const StoreState> previous;
    {
        std::lock_guard lock(snapshot_mutex_);
        previous = std::exchange(state_, std::move(next));
    }
    // `previous` is released here, outside the snapshot lock: freeing a big tree takes a while.
}

}  // namespace tc
