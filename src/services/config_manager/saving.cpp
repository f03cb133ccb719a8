// Writing both files. Saves never raise: they log and report false. The gateway file's text is
// made (and its size checked) before the edit is published, so a refused write changes nothing.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/directories.hpp"
#include "services/config_manager/store_refusal.hpp"

#include <spdlog/spdlog.h>

namespace tc {

namespace fs = std::filesystem;

std::string ConfigManager::serialize_tarnwick_config(const Json& config) const {
    std::string text = json_io::dump(config, 2, false);
    // A file larger than the store reads would load as unreadable: every setting in it lost.
    if (text.size() > constants_.max_tarnwick_config_bytes) {
        throw StoreRefusal(RefusalKind::too_large, "The configuration would be larger than " +
                                                       std::to_string(constants_.max_tarnwick_config_bytes) +
                                                       " bytes, the most the console reads; nothing was written");
    }
    return text;
}

bool ConfigManager::save_tarnwick_config_unlocked(const std::string& text, std::shared_ptr<const Json> config) {
    known_gateway_text_.reset();
    try {
        store_fs::create_directories(fs::path(tarnwick_config_path_).parent_path());
        // Replaced atomically; an existing file keeps its mode, a symbolic link is written through.
        json_io::write_file_atomic(tarnwick_config_path_, text, std::nullopt, NEW_TARNWICK_CONFIG_MODE);
    } catch (const std::exception& error) {
        log_->error("Error saving Tarnwick config: {}", error.what());
        return false;
    }
    known_gateway_text_ = KnownGatewayText{text, std::move(config)};
    return sync_backup_with_git_unlocked(BackupReason::post_api_write, true).reference.has_value();
}

namespace {

// The file already holds `text` with `mode`: most saves (every backup synchronisation records
// its reference) change nothing, and a rewrite costs a new file and two flushes.
bool already_saved(const std::string& path, const std::string& text, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode ||
        static_cast<std::size_t>(st.st_size) != text.size()) {
        return false;
    }
    try {
        return json_io::read_text_file(path, text.size()) == text;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool ConfigManager::save_server_config_unlocked() {
    try {
        store_fs::create_directories(fs::path(server_config_path_).parent_path());
        const std::string text = json_io::dump(snapshot()->server_config.to_json(), 2, false);
        if (already_saved(server_config_path_, text, SERVER_CONFIG_MODE)) return true;
        json_io::write_file_atomic(server_config_path_, text, SERVER_CONFIG_MODE);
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
