#pragma once
// Runs the real server binary for a test: a fresh temporary HOME, a free loopback port,
// an explicit environment, and the combined output captured in a file for log assertions.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tc::api_test {

// AddressSanitizer holds freed memory in quarantine and pads every block: resident sizes
// say nothing about the server's own bounds in such a build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MEMORY_FIGURES_HOLD = false;
#else
inline constexpr bool MEMORY_FIGURES_HOLD = true;
#endif


struct ServerOptions {
    // Extra environment, applied over the defaults (HOME, PATH, APP_PORT, no_proxy,
    // TARNWICK_CONF_BACKUP_DIR). A value of nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Files written before start, relative to HOME (for example ".tarnwick/tarnwick.json").
    std::map<std::string, std::string> home_files;
    // Run a private link or copy of the binary from the temporary directory, so that a test
    // controls what lies beside the executable (static/, docs-assets/).
    bool private_binary = false;
    // Called with the private binary's directory before start (private_binary only).
    std::function<void(const std::filesystem::path&)> prepare_binary_dir;
    // Another program to run instead of the server (the test server); empty: the server.
    std::filesystem::path binary;
    // Soft and hard open-file limit of the process (through prlimit); none: inherited.
    std::optional<unsigned> open_file_limit;

    ServerOptions& with_env(std::string name, std::string value) {
        env[std::move(name)] = std::move(value);
        return *this;
    }
    ServerOptions& without_env(std::string name) {
        env[std::move(name)] = std::nullopt;
        return *this;
    }
    ServerOptions& with_home_file(std::string relative, std::string content) {
        home_files[std::move(relative)] = std::move(content);
        return *this;
    }
    ServerOptions& with_binary(std::filesystem::path program) {
        binary = std::move(program);
        return *this;
    }
    ServerOptions& with_open_file_limit(unsigned limit) {
        open_file_limit = limit;
        return *this;
    }
    ServerOptions& with_private_binary(std::function<void(const std::filesystem::path&)> prepare = {}) {
        private_binary = true;
        prepare_binary_dir = std::move(prepare);
        return *this;
    }
};

class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options = ServerOptions());
    // Kills a server still running and removes the temporary directory.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Spawns the binary without waiting for anything; again, on the same home, once the
    // previous process has ended and been reaped (running() or wait_exit()).
    void spawn();
    // Polls GET /health until any answer arrives (true) or the process exits or ~10 s
    // pass (false).
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // spawn() + wait_ready(); throws with the exit status and the log when the server
    // does not come up.
    void start();

    // Sends a signal to the server process.
    void signal(int signal_number) const;
    // SIGTERM, then waits; returns the exit status (128 + signal when killed by one).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits for the process to end by itself; nullopt when it is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }
    const std::filesystem::path& home() const { return home_; }
    // The directory the tests name in TARNWICK_CONF_BACKUP_DIR (not created beforehand).
    const std::filesystem::path& backup_dir() const { return backup_dir_; }
    // git run in the backup repository; its standard output without the final line feeds.
    std::string backup_git(const std::vector<std::string>& args) const;
    // Where the binary runs from (the build directory unless private_binary).
    const std::filesystem::path& binary_dir() const { return binary_dir_; }
    std::filesystem::path tarnwick_dir() const { return home_ / ".tarnwick"; }

    // Everything the server wrote to stdout and stderr so far.
    std::string log() const;
    // Polls the log until it contains `text`.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The log text with the temporary paths, for failure messages.
    std::string describe() const;

private:
    void reap(int status);

    ServerOptions options_;
    std::filesystem::path temp_dir_;
    std::filesystem::path home_;
    std::filesystem::path backup_dir_;
    std::filesystem::path binary_path_;
    std::filesystem::path binary_dir_;
    std::filesystem::path log_path_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

// The server binary built beside the tests, or the one named by TC_API_SERVER_BINARY.
std::filesystem::path server_binary();

// The test server: the same framework with routes for the transport's tests.
std::filesystem::path test_server_binary();

// The resident memory of a process, in kB (VmRSS).
std::size_t resident_kb(pid_t pid);

// A port on 127.0.0.1 that nothing listens on (bound to port 0, read, released).
std::uint16_t free_loopback_port();

// Runs a command line (argument vector, no shell) and returns its standard output;
// throws when it fails. Used to read the backup repository with git.
std::string run_command(const std::vector<std::string>& argv);

// Writes a file, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Polls `condition` every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tc::api_test
