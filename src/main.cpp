// tarnwick-console: assembly and lifecycle of the server process.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/assembly.hpp"
#include "http/server.hpp"
#include "services/config_manager/config_manager.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace {

constexpr long BACKUP_CHECK_INTERVAL_SECONDS = 300;

// The directory that holds the program's installed files: the executable's own.
std::filesystem::path resource_directory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    long value = std::stol(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A test aid: the pause between periodic backup checks, in seconds.
long backup_interval_seconds() {
    auto value = tc::env_value("BACKUP_CHECK_INTERVAL_SECONDS");
    if (!value) return BACKUP_CHECK_INTERVAL_SECONDS;
    try {
        long seconds = std::stol(*value);
        return seconds > 0 ? seconds : BACKUP_CHECK_INTERVAL_SECONDS;
    } catch (const std::exception&) {
        return BACKUP_CHECK_INTERVAL_SECONDS;
    }
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    tc::log::init();
    auto log = tc::log::get("main");

    const auto token = tc::env_value("TARNWICK_CONSOLE_API_TOKEN");
    if (token) tc::log::register_secret(*token);

    // Without a token the server hands out a shell to whoever reaches it, so it listens on
    // loopback unless told otherwise.
    const auto host_setting = tc::env_value("APP_HOST");
    const std::string host = host_setting ? *host_setting : (token ? "0.0.0.0" : "127.0.0.1");
    const std::string port_text = tc::env_value("APP_PORT").value_or("8000");
    const auto port = parse_port(port_text);
    if (!port) {
        log->error("APP_PORT must be a decimal port number (0-65535), got '{}'", port_text);
        return 2;
    }

    tc::AppState state;
    state.resource_dir = resource_directory();
    state.static_dir = state.resource_dir / "static";
    std::error_code ec;
    state.static_dir_at_start = std::filesystem::is_directory(state.static_dir, ec);

    tc::http::Application app({tc::API_TITLE, tc::API_DESCRIPTION, tc::API_VERSION});
    tc::assemble_application(app, state, {tc::env_value("IP_WHITELIST"), token.has_value()});
    tc::http::Server server(app, {.host = host, .port = *port});

    // Start-up hook: the one store, then the token for the groups.
    try {
        state.store = std::make_shared<tc::ConfigManager>();
    } catch (const std::exception& e) {
        log->error("Start-up failed: {}", e.what());
        return 1;
    }
    state.bearer_token = state.store->get_bearer_token();

    try {
        server.listen();
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 1;
    }
    if (!token && !server.listening_on_loopback()) {
        log->warn("TARNWICK_CONSOLE_API_TOKEN is not set and the server listens on {}: anyone who can reach port {} "
                  "gets a shell and the home directory. Set a token or listen on 127.0.0.1.",
                  host, server.port());
    }

    std::shared_ptr<tc::ConfigManager> store = state.store;
    server.add_periodic_job("backup check", std::chrono::seconds(backup_interval_seconds()), [store, log] {
        try {
            store->sync_backup_with_git("scheduled-check", false);
        } catch (const std::exception& e) {
            log->error("Periodic backup sync failed: {}", e.what());
        }
    });

    log->info("Serving on http://{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, server.port());
    server.run();
    log->info("Stopped");
    return 0;
}
