// tarnwick-console: assembly and lifecycle of the server process.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/assembly.hpp"
#include "app/tls_setup.hpp"
#include "app/service_notify.hpp"
#include "async/event_loop.hpp"
#include "routers/context.hpp"
#include "routers/terminal.hpp"
#include "http/server.hpp"
#include "services/config_manager/config_manager.hpp"
#include "services/files/home_paths.hpp"
#include "services/terminal/terminal_manager.hpp"
#include "utils/child_process_async.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace {

// The default pause, used when the environment gives no value or an unusable one.
constexpr long BACKUP_CHECK_INTERVAL_SECONDS = 300;

// The directory that holds the program's installed files: the executable's own.
std::filesystem::path resource_directory() {
    // /proc/self/exe is the Linux link to the running executable. When it cannot be read, the
    // working directory is used instead.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Accepts only one to five decimal digits, so stol can neither throw nor overflow here. Signs and
// spaces are rejected, "70000" fails the bound, and "0" passes.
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
    // A value that is not a number, or is zero or negative, falls back to the default. stol reads
    // a leading number and ignores the rest, so "10s" gives 10 seconds.
    auto value = tc::env_value("BACKUP_CHECK_INTERVAL_SECONDS");
    if (!value) return BACKUP_CHECK_INTERVAL_SECONDS;
    try {
        long seconds = std::stol(*value);
        return seconds > 0 ? seconds : BACKUP_CHECK_INTERVAL_SECONDS;
    } catch (const std::exception&) {
        return BACKUP_CHECK_INTERVAL_SECONDS;
    }
}

constexpr const char* USAGE = R"(Usage: tarnwick-console [--help | --version]

A web console for the machine that runs the Tarnwick agent gateway. It takes no other
arguments: it is configured by environment variables, read at start:

  APP_HOST                        address to listen on (127.0.0.1 without a token, 0.0.0.0 with one)
  APP_PORT                        TCP port (8000)
  TARNWICK_CONSOLE_API_TOKEN      bearer token required by /api/... and /status (unset: no authentication)
  TARNWICK_CONSOLE_ALLOWED_HOSTS  extra host names accepted without a token on a non-loopback address
  TARNWICK_CONSOLE_TLS_CERT       PEM certificate (chain) file: with the key, the listener speaks HTTPS only
  TARNWICK_CONSOLE_TLS_KEY        PEM key file of that certificate
  TARNWICK_CONSOLE_TLS            self-signed: HTTPS with a certificate the console makes and renews itself
  IP_WHITELIST                    comma-separated client addresses admitted (unset: everyone)
  TARNWICK_CONFIG_PATH            the gateway configuration file (~/.tarnwick/tarnwick.json)
  TARNWICK_CONF_BACKUP_DIR        the git repository holding every version of the configuration
  VORQA_CODE_BASE_URL             the model provider's API base URL (https://api.vorqa.com)
  VORQA_DASHBOARD_URL             the provider's model catalogue URL (its dashboard's built-in address)
  TC_LOG_LEVEL                    debug, info, warning or error (debug)
  TARNWICK_CONSOLE_COMMAND_TIMEOUT_SECONDS
                                  time limit of one gateway command: start, stop, restart, health, doctor (120)
  TARNWICK_CONSOLE_UPGRADE_TIMEOUT_SECONDS
                                  time limit of a gateway upgrade or reinstall as a whole (1200)
  TARNWICK_CONSOLE_TERMINAL_KEEP_SECONDS
                                  how long a kept terminal shell waits for its client to come back (600)
  TARNWICK_CONSOLE_TERMINAL_KEEP_MAX
                                  kept terminal shells without a client at most; the oldest ends first (32)
  TERMINAL_IDLE_SECOND_MS         test aid: milliseconds in one second of the terminal's idle time-out (1000)

The API description is served at /openapi.json and an interactive page over it at /docs.
)";

// Answers --help and --version; any other argument is a mistake, not something to ignore.
std::optional<int> handle_arguments(int argc, char** argv) {
    // Returns an exit code when the process should end now: 0 after help or version, 2 for
    // anything else. It returns nothing when there are no arguments, and start-up goes on.
    if (argc <= 1) return std::nullopt;
    const std::string first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && first == "--version") {
        std::printf("tarnwick-console %s\n", tc::API_VERSION);
        return 0;
    }
    // More than one argument lands here, even --help followed by another argument.
    std::fprintf(stderr, "tarnwick-console: unexpected argument '%s'\n\n%s", first.c_str(), USAGE);
    return 2;
}

// The periodic check waits for its turn on the store's lane like every other store operation.
tc::async::Task<void> periodic_backup_check(tc::ConfigManager& store, std::shared_ptr<spdlog::logger> log) {
    // A failed check is logged here rather than thrown out of the job's task.
    try {
        co_await store.check_backup();
    } catch (const std::exception& e) {
        log->error("Periodic backup sync failed: {}", e.what());
    }
}

// IPv6 literals contain colons and need brackets in a URL: ::1 becomes [::1].
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

int main(int argc, char** argv) {
    if (auto exit_code = handle_arguments(argc, argv)) return *exit_code;
    // With SIGPIPE ignored, a write to a socket the peer has closed returns an error instead of
    // ending the process.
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
    // Configuration mistakes end the process with 2, while failures to start or listen give 1.
    if (!port) {
        log->error("APP_PORT must be a decimal port number (0-65535), got '{}'", port_text);
        return 2;
    }

    tc::TlsSetting tls_setting;
    try {
        tls_setting = tc::tls_setting_from_environment();
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 2;
    }

    tc::RouterContext state;
    try {
        state.command_limits = tc::command_time_limits_from_environment();
        tc::terminal::terminal_manager.kept().configure(tc::terminal::terminal_settings_from_environment());
    } catch (const std::invalid_argument& e) {
        log->error("{}", e.what());
        return 2;
    }
    state.resource_dir = resource_directory();
    state.static_dir = state.resource_dir / "static";
    std::error_code ec;
    // Records whether the static directory existed at start. With ec passed in, a failed check
    // counts as absent instead of throwing.
    state.static_dir_at_start = std::filesystem::is_directory(state.static_dir, ec);

    // Only a warning: the server still starts without the docs assets.
    if (!std::filesystem::is_directory(state.resource_dir / "docs-assets", ec)) {
        log->warn("No {} directory beside the program: /docs will have no page (the API description at "
                  "/openapi.json still works). scripts/build.sh puts it there.",
                  (state.resource_dir / "docs-assets").string());
    }

    tc::async::EventLoop loop;
    // The routers get the loop by address, so the loop must outlive every holder of state.loop.
    state.loop = &loop;

    tc::http::Application app({tc::API_TITLE, tc::API_DESCRIPTION, tc::API_VERSION});
    // The whitelist is passed as read, unset when the variable is unset, together with whether a
    // token was given.
    tc::assemble_application(app, state, {tc::env_value("IP_WHITELIST"), token.has_value()});
    tc::http::Server server(app, {.host = host, .port = *port}, loop);

    // Start-up hook: the one store, then the token for the groups.
    try {
        state.store = std::make_shared<tc::ConfigManager>();
        state.store->start_lane(loop);
        // The file manager's home root is fixed now, with every link in its path resolved.
        log->info("File manager root: {}", tc::files::HomeRoot::instance().base().string());
    } catch (const std::exception& e) {
        log->error("Start-up failed: {}", e.what());
        return 1;
    }
    // The token the routers use comes from the store, not straight from the environment value read
    // above.
    state.bearer_token = state.store->get_bearer_token();
    tc::routers::set_bearer_token(state.bearer_token);
    tc::warn_if_weak_token(state.bearer_token);

    try {
        // TLS is set up after the store exists, because it takes the store's server configuration
        // path, and before the server listens. The backup interval is passed along as well.
        tc::set_up_tls(server, tls_setting, state.store->server_config_path(), host,
                       std::chrono::seconds(backup_interval_seconds()));
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 2;
    }

    try {
        // A failure to listen ends the process with 1.
        server.listen();
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 1;
    }
    // Warns when a token crosses the network unencrypted, and separately below when there is no
    // token at all on a non-loopback address.
    if (token && !server.listening_on_loopback() && !server.serves_tls()) {
        log->warn("The server listens on {} over plain HTTP: the bearer token and everything after it (keys, "
                  "secrets, terminal sessions) cross the network unencrypted. Turn HTTPS on with "
                  "TARNWICK_CONSOLE_TLS=self-signed, or with your own certificate in TARNWICK_CONSOLE_TLS_CERT and "
                  "TARNWICK_CONSOLE_TLS_KEY.",
                  host);
    }
    if (!token && !server.listening_on_loopback()) {
        log->warn("TARNWICK_CONSOLE_API_TOKEN is not set and the server listens on {}: anyone who can reach port {} "
                  "gets a shell and the home directory. Set a token or listen on 127.0.0.1.",
                  host, server.port());
    }

    // The job's lambda keeps its own shared copy of the store, so it does not depend on
    // state.store, which is reset after run returns.
    std::shared_ptr<tc::ConfigManager> store = state.store;
    server.add_periodic_job("backup check", std::chrono::seconds(backup_interval_seconds()),
                            [store, log] { return periodic_backup_check(*store, log); });
    tc::return_freed_memory_periodically(server, loop);

    const std::string base = (server.serves_tls() ? "https://" : "http://") + url_host(host) + ":" + std::to_string(server.port());
    log->info("Serving on {}/ (interactive API description at {}/docs)", base, base);
    if (token) {
        log->info("Bearer token required for /api/... and /status");
    } else {
        log->info("No bearer token set (TARNWICK_CONSOLE_API_TOKEN): /api/... and /status are open to pages of "
                  "this origin{}", server.listening_on_loopback() ? " on this machine only" : "");
    }
    tc::end_running_children_at_stop(loop);  // gateway commands must not outlive the server
    tc::terminal::close_terminals_at_stop(loop);  // nor shells: each ends in its own close order
    tc::service::notify_when_serving(loop, "Serving on " + base + "/");
    // Blocks until the server stops; everything after this runs at shutdown.
    server.run();
    // The store's lane resumes its callers on the loop, so the store goes before the loop does
    // (the other holders are declared after the loop).
    state.store.reset();
    log->info("Stopped");
    return 0;
}
