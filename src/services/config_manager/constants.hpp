#pragma once
// Fixed names of the configuration store, and the values derived from the environment
// (the home directory) that are taken once, when the store starts.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tc {

inline constexpr std::string_view PROVIDER_ID = "vorqa";
inline constexpr std::string_view DEFAULT_BACKUP_REPO_DIR = "/opt/tarnwick-conf-backup";
inline constexpr std::string_view BACKUP_FILE_NAME = "tarnwick.json";
inline constexpr std::string_view BACKUP_GIT_USER = "Halvorn";
inline constexpr std::string_view BACKUP_GIT_EMAIL = "backup@tarnwick-console.local";
inline constexpr std::string_view SERVER_CONFIG_FILE_NAME = "server-config.json";
// Name of the backup directory placed beside a gateway file found outside the default place.
inline constexpr std::string_view SIDE_BACKUP_DIR_NAME = ".tarnwick-conf-backup";

// The backup keeps every version of a file that holds the provider key: owner only.
inline constexpr mode_t BACKUP_DIR_MODE = 0700;
// server-config.json holds the provider key.
inline constexpr mode_t SERVER_CONFIG_MODE = 0600;

// Larger files load as unreadable, so a runaway file cannot exhaust memory or stall start-up.
inline constexpr std::size_t MAX_SERVER_CONFIG_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MAX_TARNWICK_CONFIG_BYTES = std::size_t{64} << 20;

// A git command that hangs (a stale lock, a stuck file system) must not hold the store forever.
inline constexpr std::chrono::milliseconds GIT_COMMAND_TIMEOUT{120'000};

struct StoreConstants {
    std::string default_config_path;  // DEFAULT_CONFIG_PATH, "~" expanded
    // Gateway files looked for, in this order, when TARNWICK_CONFIG_PATH names none.
    std::vector<std::string> config_candidates;
    std::string default_backup_repo_dir;   // DEFAULT_BACKUP_REPO_DIR
    std::string fallback_backup_repo_dir;  // FALLBACK_BACKUP_REPO_DIR, "~" expanded
    std::chrono::milliseconds git_timeout = GIT_COMMAND_TIMEOUT;

    // Reads HOME (or the user database) now.
    static StoreConstants from_environment();
};

}  // namespace tc
