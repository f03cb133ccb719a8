// Reading both files into memory. Loading never fails: a bad file becomes an empty
// object or default settings, with a warning.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "services/config_manager/config_manager.hpp"
#include "utils/logging.hpp"
#include "utils/timestamp.hpp"

namespace tc {

namespace fs = std::filesystem;

namespace {

bool something_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Moves an unreadable settings file out of the way under a dated name, so the next save
// does not overwrite a key or model choices that a person may still want to recover.
// Returns the new name, or the reason it could not be moved.
std::string keep_unreadable_file_aside(const std::string& path, bool& kept) {
    const std::string base = path + ".invalid-" + compact_local_timestamp(std::chrono::system_clock::now());
    std::string target = base;
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
    fs::rename(path, target, ec);
    if (ec) {
        kept = false;
        return ec.message();
    }
    ::chmod(target.c_str(), 0600);  // it may hold the provider key
    kept = true;
    return target;
}

}  // namespace

void ConfigManager::load_configs_unlocked() {
    load_tarnwick_config_unlocked();
    load_server_config_unlocked();
}

void ConfigManager::load_tarnwick_config_unlocked() {
    if (!something_exists(tarnwick_config_path_)) return;  // keep what memory holds
    try {
        tarnwick_config_ = json_io::read_file(tarnwick_config_path_);
    } catch (const std::exception& error) {
        log_->warn("Could not load Tarnwick config: {}", error.what());
        tarnwick_config_ = Json::object();
    }
    register_secrets_unlocked();
}

void ConfigManager::load_server_config_unlocked() {
    if (!something_exists(server_config_path_)) return;
    try {
        server_config_ = ServerConfig::from_json(json_io::read_file(server_config_path_));
    } catch (const std::exception& error) {
        bool kept = false;
        const std::string aside = keep_unreadable_file_aside(server_config_path_, kept);
        if (kept) {
            log_->warn("Could not load server config: {}; kept the unreadable file as {}", error.what(), aside);
        } else {
            log_->warn("Could not load server config: {}; could not keep the unreadable file aside: {}",
                       error.what(), aside);
        }
        server_config_ = ServerConfig{};
    }
    register_secrets_unlocked();
}

void ConfigManager::register_secrets_unlocked() const {
    if (server_config_.api_key) log::register_secret(*server_config_.api_key);
    // The places where the gateway's files hold the provider key.
    static const Json::json_pointer key_paths[] = {
        Json::json_pointer("/models/providers/vorqa/apiKey"),
        Json::json_pointer("/agents/defaults/memorySearch/remote/apiKey"),
        Json::json_pointer("/env/vars/VORQA_API_KEY"),
    };
    for (const auto& pointer : key_paths) {
        try {
            if (tarnwick_config_.contains(pointer)) {
                const Json& value = tarnwick_config_.at(pointer);
                if (value.is_string()) log::register_secret(value.get_ref<const std::string&>());
            }
        } catch (const std::exception&) {
            // A member of another type on the way: nothing to mask there.
        }
    }
}

}  // namespace tc
