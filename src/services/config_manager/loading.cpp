// Reading both files into memory. Loading never fails: a bad file becomes an empty
// object or default settings, with a warning; why the gateway file could not be read is
// kept, so that writes refuse instead of replacing it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/secret_places.hpp"
#include "utils/logging.hpp"
#include "utils/timestamp.hpp"

namespace tc {

namespace fs = std::filesystem;

namespace {

bool something_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Reads and parses a file no bigger than `max_bytes`; a bigger one is refused unread.
Json read_capped_json(const std::string& path, std::size_t max_bytes) {
    return json_io::parse(json_io::read_text_file(path, max_bytes));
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
    const std::shared_ptr<const StoreState> current = snapshot();
    // One publication for both files, so a reader never sees one reloaded and the other not.
    publish_unlocked(read_tarnwick_config_unlocked(*current), read_server_config_unlocked(*current));
}

std::shared_ptr<const Json> ConfigManager::read_tarnwick_config_unlocked(const StoreState& current) {
    // A missing file is not unreadable: the next save writes the in-memory copy to a new one.
    unreadable_tarnwick_config_.reset();
    if (!something_exists(tarnwick_config_path_)) return current.tarnwick_config;  // keep what memory holds
    const std::size_t max_bytes = constants_.max_tarnwick_config_bytes;
    try {
        std::string text = json_io::read_text_file(tarnwick_config_path_, max_bytes);
        if (known_gateway_text_ && known_gateway_text_->text == text) return known_gateway_text_->config;
        known_gateway_text_.reset();
        Json config = json_io::parse(text);
        if (config.is_object()) {
            auto tree = std::make_shared<const Json>(std::move(config));
            known_gateway_text_ = KnownGatewayText{std::move(text), tree};
            return tree;
        }
        unreadable_tarnwick_config_ = "not a JSON object";
        log_->warn("Could not load Tarnwick config: {}", *unreadable_tarnwick_config_);
    } catch (const std::system_error& error) {
        unreadable_tarnwick_config_ = error.code() == std::errc::file_too_large
                                          ? "larger than " + std::to_string(max_bytes) + " bytes"
                                          : error.code().message();
        log_->warn("Could not load Tarnwick config: {}", error.what());
    } catch (const std::exception& error) {
        unreadable_tarnwick_config_ = error.what();  // the parser's message
        log_->warn("Could not load Tarnwick config: {}", error.what());
    }
    // Writes refuse while the file stays like this (see StoreFrame::write): saving this empty
    // object would replace everything the file holds.
    return std::make_shared<const Json>(Json::object());
}

ServerConfig ConfigManager::read_server_config_unlocked(const StoreState& current) const {
    if (!something_exists(server_config_path_)) return current.server_config;
    try {
        return ServerConfig::from_json(read_capped_json(server_config_path_, MAX_SERVER_CONFIG_BYTES));
    } catch (const std::exception& error) {
        bool kept = false;
        const std::string aside = keep_unreadable_file_aside(server_config_path_, kept);
        if (kept) {
            log_->warn("Could not load server config: {}; kept the unreadable file as {}", error.what(), aside);
        } else {
            log_->warn("Could not load server config: {}; could not keep the unreadable file aside: {}",
                       error.what(), aside);
        }
        return ServerConfig{};
    }
}

void ConfigManager::register_secrets(const StoreState& state) {
    if (state.server_config.api_key) log::register_secret(*state.server_config.api_key);
    const Json& gateway = *state.tarnwick_config;
    for (const std::string_view place : SECRET_MEMBER_POINTERS) {
        try {
            const Json::json_pointer pointer{std::string(place)};
            if (gateway.contains(pointer)) {
                const Json& value = gateway.at(pointer);
                if (value.is_string()) log::register_secret(value.get_ref<const std::string&>());
            }
        } catch (const std::exception&) {
            // A member of another type on the way: nothing to mask there.
        }
    }
}

}  // namespace tc
