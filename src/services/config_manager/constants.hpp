#pragma once
// Fixed names of the configuration store, and the values derived from the environment
// (the home directory) that are taken once, when the store starts.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/vorqa_urls.hpp"  // DEFAULT_VORQA_BASE_URL, shared with the provider client

namespace tc {

inline constexpr std::string_view PROVIDER_ID = "vorqa";
inline constexpr std::string_view DEFAULT_BACKUP_REPO_DIR = "/opt/tarnwick-conf-backup";
inline constexpr std::string_view BACKUP_FILE_NAME = "tarnwick.json";
inline constexpr std::string_view BACKUP_GIT_USER = "Halvorn";
inline constexpr std::string_view BACKUP_GIT_EMAIL = "backup@tarnwick-console.local";
inline constexpr std::string_view SERVER_CONFIG_FILE_NAME = "server-config.json";
// Name of the backup directory placed beside a gateway file found outside the default place.
inline constexpr std::string_view SIDE_BACKUP_DIR_NAME = ".tarnwick-conf-backup";
// The fixed state of the forced model reset: this default, no fallbacks, this memory-search model.
inline constexpr std::string_view FORCED_DEFAULT_MODEL_ID = "Kimi-K2.5";
inline constexpr std::string_view FORCED_MEMORY_SEARCH_MODEL = "Qwen3-VL-Embedding-8B";

// The backup keeps every version of a file that holds the provider key: owner only.
inline constexpr mode_t BACKUP_DIR_MODE = 0700;
// server-config.json holds the provider key.
inline constexpr mode_t SERVER_CONFIG_MODE = 0600;
// tarnwick.json holds it too: the gateway's own file keeps the mode it has, one that the
// console creates is the owner's only.
inline constexpr mode_t NEW_TARNWICK_CONFIG_MODE = 0600;
// So do the agent's auth-profiles.json and models.json.
inline constexpr mode_t AGENT_FILE_MODE = 0600;

inline constexpr std::size_t MAX_AGENT_FILE_BYTES = std::size_t{16} << 20;

// Larger files load as unreadable, so a runaway file cannot exhaust memory or stall start-up.
inline constexpr std::size_t MAX_SERVER_CONFIG_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MAX_TARNWICK_CONFIG_BYTES = std::size_t{64} << 20;

struct StoreConstants {
    std::string default_config_path;  // DEFAULT_CONFIG_PATH, "~" expanded
    // Gateway files looked for, in this order, when TARNWICK_CONFIG_PATH names none.
    std::vector<std::string> config_candidates;
    std::string default_backup_repo_dir;   // DEFAULT_BACKUP_REPO_DIR
    std::string fallback_backup_repo_dir;  // FALLBACK_BACKUP_REPO_DIR, "~" expanded
    // The largest gateway file the store reads, and so the largest it writes: a file it could
    // not read back would be lost at the next load. MAX_TARNWICK_CONFIG_BYTES; tests lower it.
    std::size_t max_tarnwick_config_bytes = MAX_TARNWICK_CONFIG_BYTES;
    // BASE_URL: VORQA_CODE_BASE_URL verbatim when set (an empty value too), else the default.
    std::string base_url;
    // The agent's files that carry the provider key, "~" expanded; they stay under the home
    // directory wherever the gateway file is.
    std::string auth_profiles_path;  // AUTH_PROFILES_PATH
    std::string agent_models_path;   // AGENT_MODELS_PATH

    // OPENAI_LLM_BASE_URL and EMBEDDING_BASE_URL: the base URL and "/v1", joined as they are.
    std::string openai_llm_base_url() const { return base_url + "/v1"; }
    std::string embedding_base_url() const { return base_url + "/v1"; }

    // Reads HOME (or the user database) now.
    static StoreConstants from_environment();
};

}  // namespace tc
