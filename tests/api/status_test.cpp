// GET /status: the configuration figures from the store, the start-up backup reference,
// and the machine figures with their JSON number forms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;

// The expected keys in their order; keys_of keeps the order the server wrote them.
const std::vector<std::string> kStatusKeys{"success",
                                           "message",
                                           "config_path",
                                           "server_config_path",
                                           "default_model",
                                           "fallback_models",
                                           "memory_search_model",
                                           "total_models",
                                           "api_key_configured",
                                           "auth_enabled",
                                           "last_backup",
                                           "system_resources"};

// Three model ids, a non-empty apiKey, a primary model and a memory-search model, each checked in
// the status below.
constexpr const char* kGatewayConfig = R"({
  "models": {"providers": {"vorqa": {"apiKey": "gw-key", "models": [{"id": "a"}, {"id": "b"}, {"id": "c"}]}}},
  "agents": {"defaults": {"model": {"primary": "vorqa/Gateway-Primary"},
                          "memorySearch": {"model": "vorqa/Embed-1"}}}
})";

// The settings name their own default and one fallback model, and leave api_key and
// last_backup_path null.
constexpr const char* kServerConfig =
    R"({"api_key": null, "default_model": "vorqa/Server-Choice", "fallback_models": ["vorqa/Fb-1"],)"
    R"( "last_backup_path": null, "config_version": "1.0.0"})";

// Checks key order in each part, that memory used plus available equals total exactly, that disk
// used plus free does not exceed total, and that each percent is a float from 0 to 100.
void expect_resources(const HttpResponse& r) {
    const Json resources = r.json().at("system_resources");
    EXPECT_EQ(keys_of(resources), (std::vector<std::string>{"memory", "cpu", "disk"}));
    EXPECT_EQ(keys_of(resources.at("memory")), (std::vector<std::string>{"total", "used", "available", "percent"}));
    EXPECT_EQ(keys_of(resources.at("cpu")), (std::vector<std::string>{"percent"}));
    EXPECT_EQ(keys_of(resources.at("disk")), (std::vector<std::string>{"total", "used", "free", "percent"}));

    const Json& memory = resources.at("memory");
    EXPECT_GT(memory.at("total").get<std::int64_t>(), 0);
    EXPECT_EQ(memory.at("used").get<std::int64_t>() + memory.at("available").get<std::int64_t>(),
              memory.at("total").get<std::int64_t>());
    const Json& disk = resources.at("disk");
    EXPECT_GT(disk.at("total").get<std::int64_t>(), 0);
    EXPECT_LE(disk.at("used").get<std::int64_t>() + disk.at("free").get<std::int64_t>(),
              disk.at("total").get<std::int64_t>());
    for (const Json* part : {&memory, &resources.at("cpu"), &disk}) {
        EXPECT_TRUE(part->at("percent").is_number_float());
        EXPECT_GE(part->at("percent").get<double>(), 0.0);
        EXPECT_LE(part->at("percent").get<double>(), 100.0);
    }
    // Percentages are sent with a fraction, 0 as 0.0, so clients see floats.
    const std::regex percent(R"rx("percent":(-?[0-9.eE+-]+))rx");
    int seen = 0;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), percent); it != std::sregex_iterator(); ++it) {
        ++seen;
        EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex(R"([0-9]+\.[0-9]+)"))) << (*it)[0];
    }
    // Exactly three matches, one for each of memory, cpu and disk.
    EXPECT_EQ(seen, 3) << r.body;
}

struct ConfiguredStore {
    static ServerOptions options() {
        return ServerOptions()
            .with_home_file(".tarnwick/tarnwick.json", kGatewayConfig)
            .with_home_file(".tarnwick/server-config.json", kServerConfig);
    }
};
using StatusWithConfiguration = SharedServerTest<ConfiguredStore>;

// The settings file supplies default and fallback models, while the gateway file supplies the
// memory-search model and the model count.
TEST_F(StatusWithConfiguration, ReportsStoreFiguresInOrder) {
    HttpResponse r = http_get(port(), "/status");
    ASSERT_EQ(r.status, 200) << r.body;
    Json status = r.json();
    EXPECT_EQ(keys_of(status), kStatusKeys);
    EXPECT_EQ(status.at("success"), true);
    EXPECT_EQ(status.at("message"), "Configuration status retrieved successfully");
    EXPECT_EQ(status.at("config_path"), (server().tarnwick_dir() / "tarnwick.json").string());
    EXPECT_EQ(status.at("server_config_path"), (server().tarnwick_dir() / "server-config.json").string());
    EXPECT_EQ(status.at("default_model"), "vorqa/Server-Choice");  // the settings win over the gateway
    EXPECT_EQ(status.at("fallback_models"), Json::array({"vorqa/Fb-1"}));
    EXPECT_EQ(status.at("memory_search_model"), "vorqa/Embed-1");
    // Three, one for each id listed under the provider's models.
    EXPECT_EQ(status.at("total_models"), 3);
    // True although the settings' api_key is null, because the gateway file holds a key.
    EXPECT_EQ(status.at("api_key_configured"), true);
    // No token is set in this configuration, and the answer shows authentication off.
    EXPECT_EQ(status.at("auth_enabled"), false);
    expect_resources(r);
}

// The start-up backup commits the gateway file and records its reference, also in the
// settings file, which is kept private to its owner.
TEST_F(StatusWithConfiguration, LastBackupIsTheStartupCommit) {
    // rev-parse prints 40 hex digits and a newline, hence 41 characters.
    const std::string head = run_command({"git", "-C", server().backup_dir().string(), "rev-parse", "HEAD"});
    ASSERT_EQ(head.size(), 41u) << head;
    const std::string commit = head.substr(0, 40);
    // The reference is the backed-up file's path, an "@", then the commit hash.
    const std::string expected = (server().backup_dir() / "tarnwick.json").string() + "@" + commit;

    Json status = http_get(port(), "/status").json();
    EXPECT_EQ(status.at("last_backup"), expected);
    EXPECT_TRUE(std::regex_match(status.at("last_backup").get<std::string>(), std::regex(".*@[0-9a-f]{40}")));

    const std::string log = run_command({"git", "-C", server().backup_dir().string(), "log", "--format=%s"});
    // The log must hold exactly one commit, the start-up one with its subject.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(Backup tarnwick\.json \(startup\) \S+\n)"))) << log;
    // The backup holds the gateway file byte for byte.
    EXPECT_EQ(read_file(server().backup_dir() / "tarnwick.json"), kGatewayConfig);

    const fs::path settings = server().tarnwick_dir() / "server-config.json";
    Json saved = json_io::parse(read_file(settings));
    EXPECT_EQ(saved.at("last_backup_path"), expected);
    EXPECT_EQ(saved.at("default_model"), "vorqa/Server-Choice");
    struct stat info {};
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    // Only the owner may read or write the settings file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Nothing on disk, and a token set.
struct EmptyStore {
    // With a token set the request must send it as a Bearer header, and the answer reports
    // authentication on.
    static ServerOptions options() {
        return ServerOptions()
            .with_env("TARNWICK_CONSOLE_API_TOKEN", "status-token-1")
            .with_env("APP_HOST", "127.0.0.1");
    }
};
using StatusWithoutFiles = SharedServerTest<EmptyStore>;

TEST_F(StatusWithoutFiles, DefaultsAndNulls) {
    // The token given to the server is sent, so the request is let through.
    HttpResponse r = http_get(port(), "/status", {{"Authorization", "Bearer status-token-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json status = r.json();
    EXPECT_EQ(keys_of(status), kStatusKeys);
    EXPECT_EQ(status.at("default_model"), nullptr);
    EXPECT_EQ(status.at("fallback_models"), Json::array());
    EXPECT_EQ(status.at("memory_search_model"), nullptr);
    EXPECT_EQ(status.at("total_models"), 0);
    EXPECT_EQ(status.at("api_key_configured"), false);
    EXPECT_EQ(status.at("auth_enabled"), true);
    EXPECT_EQ(status.at("last_backup"), nullptr);
    expect_resources(r);
    // No gateway file: no repository and no settings file are made.
    EXPECT_FALSE(fs::exists(server().backup_dir() / ".git"));
    EXPECT_FALSE(fs::exists(server().tarnwick_dir() / "server-config.json"));
}

// The gateway's primary model serves when the settings name none; an empty gateway key
// still counts as configured.
struct GatewayOnly {
    // The provider has an empty apiKey and no models list, and there is no settings file.
    static ServerOptions options() {
        return ServerOptions().with_home_file(
            ".tarnwick/tarnwick.json", R"({"models": {"providers": {"vorqa": {"apiKey": ""}}},)"
                                       R"( "agents": {"defaults": {"model": {"primary": "vorqa/Gateway-Primary"}}}})");
    }
};
using StatusFromGatewayOnly = SharedServerTest<GatewayOnly>;

TEST_F(StatusFromGatewayOnly, GatewayValuesServe) {
    Json status = http_get(port(), "/status").json();
    EXPECT_EQ(status.at("default_model"), "vorqa/Gateway-Primary");
    EXPECT_EQ(status.at("fallback_models"), Json::array());
    // No models are listed, so the count is 0.
    EXPECT_EQ(status.at("total_models"), 0);
    EXPECT_EQ(status.at("api_key_configured"), true);
    // The gateway file exists, so a start-up backup was made and its reference is a string.
    EXPECT_TRUE(status.at("last_backup").is_string());
}

}  // namespace
}  // namespace tc::api_test
