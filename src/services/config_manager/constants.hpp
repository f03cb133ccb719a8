#pragma once
// Fixed names of the configuration store, and the values derived from the environment
// (home directory, provider base URL) that are taken once, when the store starts.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tc {

inline constexpr std::string_view PROVIDER_ID = "vorqa";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.vorqa.com";
inline constexpr std::string_view DEFAULT_BACKUP_REPO_DIR = "/opt/tarnwick-conf-backup";
inline constexpr std::string_view BACKUP_FILE_NAME = "tarnwick.json";
inline constexpr std::string_view BACKUP_GIT_USER = "Halvorn";
inline constexpr std::string_view BACKUP_GIT_EMAIL = "backup@tarnwick-console.local";
inline constexpr std::string_view SERVER_CONFIG_FILE_NAME = "server-config.json";
// Name of the backup directory placed beside a gateway file found outside the default place.
inline constexpr std::string_view SIDE_BACKUP_DIR_NAME = ".tarnwick-conf-backup";

// Reasons written into backup commit messages.
inline constexpr std::string_view REASON_STARTUP = "startup";
inline constexpr std::string_view REASON_SCHEDULED_CHECK = "scheduled-check";
inline constexpr std::string_view REASON_PRE_UPDATE = "pre-update";
inline constexpr std::string_view REASON_POST_API_WRITE = "post-api-write";
inline constexpr std::string_view REASON_MANUAL = "manual";

// The backup keeps every version of a file that holds the provider key: owner only.
inline constexpr mode_t BACKUP_DIR_MODE = 0700;
// server-config.json holds the provider key.
inline constexpr mode_t SERVER_CONFIG_MODE = 0600;

// A git command that hangs (a stale lock, a stuck file system) must not hold the store forever.
inline constexpr std::chrono::milliseconds GIT_COMMAND_TIMEOUT{120'000};

struct StoreConstants {
    std::string base_url;             // BASE_URL
    std::string openai_llm_base_url;  // OPENAI_LLM_BASE_URL
    std::string embedding_base_url;   // EMBEDDING_BASE_URL
    std::string default_config_path;  // DEFAULT_CONFIG_PATH, "~" expanded
    // Gateway files looked for, in this order, when TARNWICK_CONFIG_PATH names none.
    std::vector<std::string> config_candidates;
    std::string default_backup_repo_dir;   // DEFAULT_BACKUP_REPO_DIR
    std::string fallback_backup_repo_dir;  // FALLBACK_BACKUP_REPO_DIR, "~" expanded
    std::string auth_profiles_path;        // AUTH_PROFILES_PATH, "~" expanded
    std::string agent_models_path;         // AGENT_MODELS_PATH, "~" expanded
    std::chrono::milliseconds git_timeout = GIT_COMMAND_TIMEOUT;

    // Reads HOME (or the user database) and VORQA_CODE_BASE_URL now.
    static StoreConstants from_environment();
};

}  // namespace tc
