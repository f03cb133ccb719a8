// The server process from start to stop: refused settings, the listening address, an
// unreadable settings file, the periodic backup check, and an orderly SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces a file in one step, so a check running meanwhile never sees it half-written.
void replace_file(const fs::path& path, std::string_view content) {
    // The temporary file sits beside the target, so the rename stays on one filesystem and swaps
    // the file in one step.
    fs::path temporary = path;
    temporary += ".tmp-edit";
    write_file(temporary, content);
    fs::rename(temporary, path);
}

// One subject per line, newest commit first.
std::string git_subjects(const fs::path& repo) {
    return run_command({"git", "-C", repo.string(), "log", "--format=%s"});
}

TEST(StartupRefusal, PortThatIsNotADecimalNumber) {
    // Letters, empty, leading or trailing space, hex, a sign and values above 65535 must all be
    // refused. spawn is used rather than start because the process is expected to exit instead of
    // becoming ready.
    for (const char* value : {"80a", "", " 8000", "8000 ", "0x50", "-1", "65536", "123456"}) {
        SCOPED_TRACE(std::string("APP_PORT='") + value + "'");
        ServerProcess server(ServerOptions().with_env("APP_PORT", value));
        server.spawn();
        auto status = server.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << server.describe();
        EXPECT_NE(*status, 0);
        EXPECT_NE(server.log().find("APP_PORT"), std::string::npos) << server.describe();
        // Refused before the store exists: no backup directory was made.
        EXPECT_FALSE(fs::exists(server.backup_dir()));
    }
}

TEST(StartupRefusal, BackupDirectoryThatCannotBeCreated) {
    // This process is never started; it only lends its temporary directory, where a regular file
    // makes any path beneath it impossible to create.
    ServerProcess blocked;
    write_file(blocked.temp_dir() / "a-file", "not a directory");
    const std::vector<std::string> values{"", (blocked.temp_dir() / "a-file" / "backup").string()};
    for (const auto& value : values) {
        SCOPED_TRACE("TARNWICK_CONF_BACKUP_DIR='" + value + "'");
        ServerProcess server(ServerOptions()
                                 .with_env("TARNWICK_CONF_BACKUP_DIR", value)
                                 .with_home_file(".tarnwick/tarnwick.json", "{}"));
        server.spawn();
        // The server must not answer any request before it exits.
        EXPECT_FALSE(server.wait_ready()) << "answered a request";
        auto status = server.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << server.describe();
        EXPECT_NE(*status, 0);
        EXPECT_FALSE(accepts_connections(server.port()));
        EXPECT_NE(server.log().find("Start-up failed"), std::string::npos) << server.describe();
    }
}

// Without a token the server keeps to loopback unless told otherwise, and says so when told.
TEST(ListeningAddress, DefaultsAndWarning) {
    struct Case {
        std::string name;
        // env values are optional; address is what the "Serving on" log line must show; warned
        // tells whether the missing-token warning is expected.
        std::map<std::string, std::optional<std::string>> env;
        std::string address;
        bool warned;
    };
    const std::vector<Case> cases{
        {"no token, no host", {}, "127.0.0.1", false},
        {"no token, all interfaces", {{"APP_HOST", "0.0.0.0"}}, "0.0.0.0", true},
        {"no token, all interfaces, listed host",
         {{"APP_HOST", "0.0.0.0"}, {"TARNWICK_CONSOLE_ALLOWED_HOSTS", " other.lan, Console.LAN "}},
         "0.0.0.0",
         true},
        {"token, no host", {{"TARNWICK_CONSOLE_API_TOKEN", "addr-token-1"}}, "0.0.0.0", false},
        {"token, loopback",
         {{"TARNWICK_CONSOLE_API_TOKEN", "addr-token-1"}, {"APP_HOST", "127.0.0.1"}},
         "127.0.0.1",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.env = c.env;
        ServerProcess server(options);
        server.start();
        EXPECT_TRUE(server.wait_for_log("Serving on http://" + c.address + ":" + std::to_string(server.port())))
            << server.describe();
        EXPECT_EQ(server.log().find("TARNWICK_CONSOLE_API_TOKEN is not set") != std::string::npos, c.warned)
            << server.describe();
        // Only the two all-interfaces cases run the Host and Origin checks.
        if (c.name.starts_with("no token, all interfaces")) {
            // A rebound DNS name is refused; addresses and listed names are answered; foreign pages never.
            const bool listed = c.env.contains("TARNWICK_CONSOLE_ALLOWED_HOSTS");
            // The allowed list holds " Console.LAN " and the Host carries a port, so a match needs
            // trimming, case folding and the port dropped; without the list the name is refused.
            EXPECT_EQ(http_get(server.port(), "/health", {{"Host", "console.lan:8000"}}).status, listed ? 200 : 403);
            EXPECT_EQ(http_get(server.port(), "/status",
                               {{"Host", "evil.example:8000"}, {"Origin", "http://evil.example:8000"}})
                          .status,
                      403);
            EXPECT_EQ(http_get(server.port(), "/health", {{"Host", "192.0.2.7:8000"}}).status, 200);
            EXPECT_EQ(http_get(server.port(), "/health", {{"Origin", "http://elsewhere.example"}}).status, 403);
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

// A settings file that cannot be read is kept under a dated name rather than overwritten.
TEST(UnreadableSettings, KeptAsideAtStart) {
    ServerProcess server(ServerOptions()
                             .with_home_file(".tarnwick/server-config.json", "{\"api_key\": \"sk-lost\", broken")
                             .with_home_file(".tarnwick/tarnwick.json", "{}"));
    server.start();
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(server.tarnwick_dir())) {
        // A kept copy is named after the original with ".invalid-", eight digits, "T", six digits
        // and an optional "-n" suffix.
        if (std::regex_match(entry.path().filename().string(),
                             std::regex(R"(server-config\.json\.invalid-\d{8}T\d{6}(-\d+)?)"))) {
            kept.push_back(entry.path());
        }
    }
    ASSERT_EQ(kept.size(), 1u) << server.describe();
    EXPECT_EQ(read_file(kept[0]), "{\"api_key\": \"sk-lost\", broken");
    struct stat info {};
    ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
    // Only the permission bits are compared; the kept copy must be readable and writable by its
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(server.log().find("Could not load server config"), std::string::npos);

    // The settings start over from their defaults.
    Json settings = json_io::parse(read_file(server.tarnwick_dir() / "server-config.json"));
    EXPECT_EQ(settings.at("api_key"), nullptr);
    EXPECT_EQ(http_get(server.port(), "/status").json().at("api_key_configured"), false);
}

// last_backup_path starts null, so the scheduled check must be the one that fills it in.
constexpr const char* kSettings =
    R"({"api_key": null, "default_model": "vorqa/Before", "fallback_models": [], "last_backup_path": null,)"
    R"( "config_version": "1.0.0"})";

TEST(PeriodicBackup, CommitsHandEditsAndKeepsSettingsEdits) {
    ServerProcess server(ServerOptions()
                             .with_env("BACKUP_CHECK_INTERVAL_SECONDS", "1")
                             .with_home_file(".tarnwick/tarnwick.json", R"({"edited": false})")
                             .with_home_file(".tarnwick/server-config.json", kSettings));
    server.start();
    // "Backup tarnwick.json " is 21 characters, so "(startup)" at offset 21 means the newest
    // subject line begins with that text.
    ASSERT_EQ(git_subjects(server.backup_dir()).find("(startup)"), std::string("Backup tarnwick.json ").size());

    // A hand edit of the settings first, then of the gateway file.
    const fs::path settings_path = server.tarnwick_dir() / "server-config.json";
    Json settings = json_io::parse(read_file(settings_path));
    // The settings are edited before the watched file, so when the check commits, the settings
    // edit is already on disk and must survive the check writing its reference.
    settings["default_model"] = "vorqa/Hand-Edited";
    replace_file(settings_path, json_io::dump(settings));
    replace_file(server.tarnwick_dir() / "tarnwick.json", R"({"edited": true})");

    std::string subjects;
    ASSERT_TRUE(eventually(
        [&] {
            subjects = git_subjects(server.backup_dir());
            return subjects.find("(scheduled-check)") != std::string::npos;
        },
        10s))
        << subjects << server.describe();
    // ^ ties the match to the first line, so the newest commit must be the scheduled check, with a
    // timestamp that may carry microseconds.
    EXPECT_TRUE(std::regex_search(
        subjects,
        std::regex(R"(^Backup tarnwick\.json \(scheduled-check\) \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\n)")))
        << subjects;
    EXPECT_EQ(read_file(server.backup_dir() / "tarnwick.json"), R"({"edited": true})");

    // The check recorded its reference without reverting the hand edit.
    const std::string head =
        run_command({"git", "-C", server.backup_dir().string(), "rev-parse", "HEAD"}).substr(0, 40);
    const std::string reference = (server.backup_dir() / "tarnwick.json").string() + "@" + head;
    Json saved;
    ASSERT_TRUE(eventually([&] {
        saved = json_io::parse(read_file(settings_path));
        return saved.at("last_backup_path") == reference;
    })) << saved.dump();
    EXPECT_EQ(saved.at("default_model"), "vorqa/Hand-Edited");
    Json status = http_get(server.port(), "/status").json();
    EXPECT_EQ(status.at("last_backup"), reference);

    EXPECT_EQ(server.stop(), 0);
}

// SIGTERM, and SIGHUP (the operator's terminal closing), stop accepting, let the request
// in progress finish, and exit with 0.
TEST(Shutdown, RequestInFlightIsAnswered) {
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        ServerProcess server;
        server.start();

        // The interim 100 answer proves the server has read the header and is busy with it.
        HttpConnection busy(server.port());
        // Content-Length is 2 but the body is held back; the 100-continue request makes the server
        // send an interim answer.
        busy.send_raw(
            "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        ASSERT_EQ(busy.read_response().status, 100);

        HttpConnection idle(server.port());  // open, no request yet
        server.signal(signal_number);
        ASSERT_TRUE(server.wait_for_log("Shutting down")) << server.describe();
        // An open connection with no request must be closed once shutdown starts.
        EXPECT_TRUE(idle.peer_closed(5s));
        EXPECT_TRUE(eventually([&] { return !accepts_connections(server.port()); }));

        // The body goes out only after the signal, so the answer proves a request already in
        // progress is finished with Connection: close.
        busy.send_raw("{}");
        HttpResponse answer = busy.read_response();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json().at("success"), true);
        EXPECT_EQ(answer.header("Connection").value_or(""), "close");

        auto status = server.wait_exit(15s);
        ASSERT_TRUE(status.has_value()) << server.describe();
        EXPECT_EQ(*status, 0) << server.describe();
    }
}

TEST(Shutdown, IdleServerStopsCleanly) {
    // Stopping from idle must also exit with 0 and log the stop.
    ServerProcess server(ServerOptions().with_home_file(".tarnwick/tarnwick.json", "{}"));
    server.start();
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(server.stop(), 0) << server.describe();
    EXPECT_NE(server.log().find("Stopped"), std::string::npos);
}

}  // namespace
}  // namespace tc::api_test
