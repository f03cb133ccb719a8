/*
 * Builds the store's start-up values once: each path expands a leading tilde against the home
 * directory, and the base URL comes from the setting shared with the provider client.
 */
#include "services/config_manager/constants.hpp"

#include "utils/home.hpp"

namespace tc {

StoreConstants StoreConstants::from_environment() {
    StoreConstants constants;
    constants.default_config_path = expand_user("~/.tarnwick/tarnwick.json").string();
    // The default file is listed first, so it is looked for before the other candidates.
    constants.config_candidates = {
        constants.default_config_path,
        expand_user("~/.brennix/brennix.json").string(),
        expand_user("~/.quorrel/quorrel.json").string(),
    };
    constants.default_backup_repo_dir = std::string(DEFAULT_BACKUP_REPO_DIR);
    constants.fallback_backup_repo_dir = expand_user("~/.tarnwick/tarnwick-conf-backup").string();
    constants.base_url = vorqa_base_url();  // the address the provider client asks
    constants.auth_profiles_path = expand_user("~/.tarnwick/agents/main/agent/auth-profiles.json").string();
    constants.agent_models_path = expand_user("~/.tarnwick/agents/main/agent/models.json").string();
    return constants;
}

}  // namespace tc
