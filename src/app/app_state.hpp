#pragma once
// What the endpoint groups share. Filled in two steps: paths and settings at assembly,
// the store and the token by the start-up hook, before the first request is served.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "services/system_resources.hpp"

namespace tc {

class ConfigManager;

struct AppState {
    std::filesystem::path resource_dir;  // where the program's installed files are
    std::filesystem::path static_dir;    // the web interface
    bool static_dir_at_start = false;    // decided once, at start
    ResourceSources resource_sources;    // /proc and the root file system

    std::shared_ptr<ConfigManager> store;
    std::optional<std::string> bearer_token;  // null: authentication off
};

}  // namespace tc
