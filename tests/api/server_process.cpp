/*
 * Starts the server binary as a child process in a throwaway directory and supplies the small
 * file, port and polling helpers the API tests share. The constructor lays out the temporary
 * directory (home, backup path, log file, and optionally a private bin directory holding a link or
 * copy of the binary). spawn() builds the environment and argument vector and launches the child
 * with posix_spawn in its own process group, its output going to the log. running(), wait_exit()
 * and stop() share pid_ and exit_status_: once the child has been reaped, exit_status_ is set and
 * every later call treats the process as ended. The destructor kills an unreaped process group and
 * deletes the whole directory.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "utils/child_process.hpp"

namespace tc::api_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "tc-api-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern already holds the created
    // directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell convention: killed by SIGKILL (9) gives 137, by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

fs::path server_binary() {
    // Another build of the same program (a sanitizer build, say) can be tested in its place.
    if (const char* other = std::getenv("TC_API_SERVER_BINARY"); other != nullptr && *other != '\0') return other;
    return fs::path(TC_BINARY_DIR) / "tarnwick-console";
}

fs::path test_server_binary() { return fs::path(TC_BINARY_DIR) / "tests" / "tc-test-server"; }

std::size_t resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // substr(6) leaves text such as "   1234 kB"; stoul skips the leading blanks and stops at
        // the space, giving 1234. The result is 0 when the file cannot be read, for example once
        // the process is gone.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname reads the chosen number back, and the socket is
    // closed so the server can bind that port.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first because close may overwrite it.
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind port 0");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string run_command(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    ProcessResult result = run_process(argv, options);
    // Any nonzero exit throws, carrying the command's stderr in the message.
    if (result.exit_code != 0) {
        throw std::runtime_error(describe_command(argv) + " failed (" + std::to_string(result.exit_code) +
                                 "): " + result.stderr_text);
    }
    return result.stdout_text;
}

std::string ServerProcess::backup_git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"git", "-C", backup_dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = run_command(argv);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream state is checked after the write, so a failed open is reported here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The condition is tested before the deadline, so it runs at least once even with a zero
        // timeout.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
    temp_dir_ = make_temp_dir();
    home_ = temp_dir_ / "home";
    backup_dir_ = temp_dir_ / "backup";
    log_path_ = temp_dir_ / "server.log";
    fs::create_directories(home_);
    // Written before any spawn, so the server finds these files at its first start.
    for (const auto& [relative, content] : options_.home_files) write_file(home_ / relative, content);

    binary_path_ = options_.binary.empty() ? server_binary() : options_.binary;
    binary_dir_ = binary_path_.parent_path();
    // The private copy is always of server_binary(), whatever options_.binary names.
    if (options_.private_binary) {
        binary_dir_ = temp_dir_ / "bin";
        fs::create_directories(binary_dir_);
        // A hard link is instant; a copy serves when the build lies on another file system.
        std::error_code ec;
        fs::create_hard_link(server_binary(), binary_dir_ / "tarnwick-console", ec);
        if (ec) fs::copy_file(server_binary(), binary_dir_ / "tarnwick-console");
        binary_path_ = binary_dir_ / "tarnwick-console";
        // Runs after the binary is in place and before any spawn, so files placed here exist when
        // the server starts.
        if (options_.prepare_binary_dir) options_.prepare_binary_dir(binary_dir_);
    }
}

ServerProcess::~ServerProcess() {
    // Only an unreaped child is killed; the negative pid targets the whole process group, set up
    // in spawn().
    if (pid_ > 0 && !exit_status_) {
        ::kill(-pid_, SIGKILL);  // its own process group: git children go too
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    // Write permission is restored so directories a test made read-only can still be deleted;
    // errors are ignored because a destructor must not throw.
    fs::permissions(temp_dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(temp_dir_, ignored);
}

void ServerProcess::spawn() {
    // A live or unreaped process is refused; one already reaped may be spawned again on the same
    // home.
    if (pid_ > 0 && !exit_status_) throw std::logic_error("server already spawned");
    // Once the previous process has been reaped, the same home serves a restart.
    exit_status_.reset();
    pid_ = -1;
    // A new port is chosen at each spawn.
    port_ = free_loopback_port();

    const char* path = std::getenv("PATH");
    // The environment is built from scratch, not inherited. The map keeps names unique, so an
    // entry in options_.env replaces a default rather than adding a duplicate.
    std::map<std::string, std::string> env{
        {"HOME", home_.string()},
        {"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
        {"APP_PORT", std::to_string(port_)},
        {"no_proxy", "*"},
        {"TARNWICK_CONF_BACKUP_DIR", backup_dir_.string()},
    };
    // A nullopt value removes the variable: without_env("PATH") leaves the child with no PATH at
    // all.
    for (const auto& [name, value] : options_.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into env_strings and words, which stay alive in this scope until
    // posix_spawn returns.
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = binary_path_.string();
    std::vector<std::string> words{program};
    // With a limit of 64 the command becomes prlimit --nofile=64:64 -- followed by the server
    // path.
    if (options_.open_file_limit) {
        // prlimit executes the program in its own place: the pid stays the server's.
        const std::string limit = std::to_string(*options_.open_file_limit);
        words = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--", program};
        program = words.front();
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null; stdout goes to the log, and stderr duplicates it so both streams land
    // in one file; descriptors from 3 up are closed so the child inherits none of the test's
    // sockets.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // SETPGROUP with group 0 makes the child lead a new group whose id is its pid, which is what
    // kill(-pid_) relies on. The empty mask and the default actions keep blocked or ignored
    // signals of the test process from carrying over.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // posix_spawn returns the error number instead of setting errno.
    int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // Resetting pid_ keeps the destructor and signal() from acting on a process that never
        // existed.
        pid_ = -1;
        throw std::system_error(error, std::generic_category(), "posix_spawn " + program);
    }
}

bool ServerProcess::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked each round so a server that exits at start fails at once instead of after the
        // whole timeout.
        if (!running()) return false;
        try {
            HttpConnection connection(port_, 2s);
            connection.send(HttpRequest("GET", "/health").header("Connection", "close"));
            connection.read_response();
            return true;  // any answer: an allow-list may refuse even /health
        } catch (const HttpClientError&) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void ServerProcess::start() {
    spawn();
    if (!wait_ready()) {
        // running() tells a timeout apart from an early exit, whose status it has just reaped.
        std::string state = running() ? "did not answer within 10 s"
                                      : "exited with status " + std::to_string(exit_status_.value_or(-1));
        throw std::runtime_error("server " + state + "\n" + describe());
    }
}

void ServerProcess::signal(int signal_number) const {
    // Only the server's own pid gets the signal, not its group, and only while it is unreaped.
    if (pid_ > 0 && !exit_status_) ::kill(pid_, signal_number);
}

void ServerProcess::reap(int status) { exit_status_ = decode_status(status); }

bool ServerProcess::running() {
    if (pid_ <= 0 || exit_status_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs; once it returns the pid the status is cached, and
    // any other result counts as still running.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reap(status);
        return false;
    }
    return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    // The result of eventually is ignored; exit_status_ alone says whether the process ended in
    // time.
    eventually([this] { return !running(); }, timeout);
    return exit_status_;
}

int ServerProcess::stop(std::chrono::milliseconds timeout) {
    signal(SIGTERM);
    if (auto status = wait_exit(timeout)) return *status;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reap(status);
    throw std::runtime_error("server did not stop within the time limit\n" + describe());
}

std::string ServerProcess::log() const {
    std::error_code ec;
    // Before the first spawn there is no log file; an empty string is returned instead of
    // throwing.
    if (!fs::exists(log_path_, ec)) return {};
    return read_file(log_path_);
}

bool ServerProcess::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
    // The whole log is reread at each poll.
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::string ServerProcess::describe() const {
    return "temp dir: " + temp_dir_.string() + ", port " + std::to_string(port_) + "\n--- server log ---\n" + log() +
           "--- end of log ---";
}

}  // namespace tc::api_test
