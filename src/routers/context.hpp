#pragma once
// What the endpoint groups share. Filled in two steps: paths, settings and the loop at
// assembly, the store and the token by the start-up hook, before the first request is served.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "services/command_limits.hpp"
#include "services/system_resources.hpp"

namespace tc {

namespace async {
class EventLoop;
}  // namespace async

class ConfigManager;

struct RouterContext {
    std::filesystem::path resource_dir;  // where the program's installed files are
    std::filesystem::path static_dir;    // the web interface
    bool static_dir_at_start = false;    // decided once, at start
    ResourceSources resource_sources;    // /proc and the root file system
    CommandTimeLimits command_limits;    // of the gateway's commands, read at start

    async::EventLoop* loop = nullptr;
    // Its writing operations, and every one that runs git, are awaited: they run on the
    // store's own lane, so waiting for the store holds no thread.
    std::shared_ptr<ConfigManager> store;
    std::optional<std::string> bearer_token;  // null: authentication off
};

}  // namespace tc
