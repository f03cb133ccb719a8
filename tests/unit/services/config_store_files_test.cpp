// How the store reads and writes tarnwick.json and server-config.json.
#include <regex>

#include "store_test_support.hpp"

namespace tc::testing {
namespace {

TEST_F(StoreTest, ServerConfigLayoutByteForByte) {
    write_bytes(tarnwick_file(), "{}");
    auto store = make_store();
    // save_settings makes the frame write server-config.json as well as applying the edits to
    // scope.settings.
    const auto result = store->run_write_frame({.save_settings = true}, [](WriteScope& scope) {
        scope.settings.default_model = "vorqa/Kimi-K2.5-ü";
        scope.settings.fallback_models = {"vorqa/A", "vorqa/B"};
    });
    ASSERT_TRUE(result.success);
    // The write itself sets last_backup_path, so the expected text takes it from the store.
    const std::string reference = *store->get_server_config().last_backup_path;
    EXPECT_EQ(read_bytes(server_file()),
              "{\n"
              "  \"api_key\": null,\n"
              "  \"default_model\": \"vorqa/Kimi-K2.5-\xC3\xBC\",\n"
              "  \"fallback_models\": [\n"
              "    \"vorqa/A\",\n"
              "    \"vorqa/B\"\n"
              "  ],\n"
              "  \"last_backup_path\": \"" + reference + "\",\n"
              "  \"config_version\": \"1.0.0\"\n"
              "}");
}

// Each abandoned temporary is a dot, one of the four file names the store writes, and a .tmp-
// suffix, in both ~/.tarnwick and the agent directory. Building the store removes them. A
// temporary with any other file name is kept, even with the same suffix.
TEST_F(StoreTest, TemporariesAbandonedByAKilledWriterGoAtStart) {
    write_bytes(tarnwick_file(), "{}");
    const fs::path agent_dir = home_ / ".tarnwick" / "agents" / "main" / "agent";
    fs::create_directories(agent_dir);
    const std::vector<fs::path> abandoned{
        home_ / ".tarnwick" / ".tarnwick.json.tmp-0123456789ab", home_ / ".tarnwick" / ".server-config.json.tmp-a1b2c3d4e5f6",
        agent_dir / ".auth-profiles.json.tmp-00000000c3c3", agent_dir / ".models.json.tmp-ffffffffffff"};
    // Truncated JSON, as a writer killed mid-write would leave.
    for (const auto& path : abandoned) write_bytes(path, "{\"half\": ");
    const fs::path unrelated = agent_dir / ".notes.json.tmp-0123456789ab";
    write_bytes(unrelated, "kept");
    auto store = make_store();
    for (const auto& path : abandoned) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(unrelated));
}

// Member order and each number's written form survive a rewrite, so 1.0 and 1e-05 are not
// reformatted. Replaced members stay in place, new ones go last, and empty containers are written
// as [] and {}.
TEST_F(StoreTest, GatewayFileKeepsOrderAndNumberForms) {
    write_bytes(tarnwick_file(),
                "{\"zeta\": 1, \"alpha\": {\"f\": 1.0, \"g\": 1e-05, \"h\": 1000000000000000.0, \"i\": 7},"
                " \"name\": \"\xC3\xA9t\xC3\xA9\", \"empty\": [], \"obj\": {}}");
    auto store = make_store();
    // With default options only the gateway file is written.
    const auto result = store->run_write_frame({}, [](WriteScope& scope) {
        scope.gateway["zeta"] = "replaced";
        scope.gateway["added"] = 2.5;
    });
    ASSERT_TRUE(result.success);
    EXPECT_EQ(read_bytes(tarnwick_file()),
              "{\n"
              "  \"zeta\": \"replaced\",\n"
              "  \"alpha\": {\n"
              "    \"f\": 1.0,\n"
              "    \"g\": 1e-05,\n"
              "    \"h\": 1000000000000000.0,\n"
              "    \"i\": 7\n"
              "  },\n"
              "  \"name\": \"\xC3\xA9t\xC3\xA9\",\n"
              "  \"empty\": [],\n"
              "  \"obj\": {},\n"
              "  \"added\": 2.5\n"
              "}");
}

struct UnreadableGateway {
    const char* name;
    std::string content;
};

class UnreadableGatewayTest : public StoreTest, public ::testing::WithParamInterface<UnreadableGateway> {};

// Every unreadable gateway file loads as an empty object with a warning. The start-up backup still
// copies the original bytes.
TEST_P(UnreadableGatewayTest, LoadsAsEmptyObjectWithWarning) {
    write_bytes(tarnwick_file(), GetParam().content);
    LogCapture logs;
    auto store = make_store();
    EXPECT_EQ(store->get_tarnwick_config(), Json::object());
    EXPECT_TRUE(logs.contains("Could not load Tarnwick config: "));
    // The broken file is still what the start-up backup holds.
    EXPECT_EQ(read_bytes(store->backup_file_path()), GetParam().content);
}

// Truncated JSON, a byte-order mark before {}, 600 nested arrays, and a top-level array. The name
// becomes the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableGatewayTest,
    ::testing::Values(UnreadableGateway{"BrokenJson", "{\"a\": "},
                      UnreadableGateway{"ByteOrderMark", "\xEF\xBB\xBF{}"},
                      UnreadableGateway{"TooDeep", std::string(600, '[') + std::string(600, ']')},
                      UnreadableGateway{"NotAnObject", "[1, 2]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame throws StoreRefusal rather than replace the unreadable file with the in-memory empty
// object.
TEST_F(StoreTest, BrokenGatewayFileIsNotReplacedByTheNextWrite) {
    write_bytes(tarnwick_file(), "not json");
    auto store = make_store();
    EXPECT_THROW(store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["channels"] = Json::object(); }),
                 StoreRefusal);
    EXPECT_EQ(read_bytes(tarnwick_file()), "not json");
}

// Settings files moved out of the way because they could not be loaded.
std::vector<fs::path> kept_aside_settings(const fs::path& dir) {
    std::vector<fs::path> kept;
    // Looks only at the top level of dir.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("server-config.json.invalid-")) kept.push_back(entry.path());
    }
    return kept;
}

// A null fallback_models makes the record unreadable. The key in it is not loaded, the file is
// moved to a name stamped as 8 digits, T and 6 digits, and it becomes owner-only though it was
// 0644.
TEST_F(StoreTest, UnreadableServerConfigIsKeptAsideAndDefaultsLoad) {
    write_bytes(tarnwick_file(), "{}");
    const std::string bad = R"({"api_key": "sk-keep-me-please", "fallback_models": null})";
    write_bytes(server_file(), bad);
    ::chmod(server_file().c_str(), 0644);
    LogCapture logs;
    auto store = make_store();

    EXPECT_EQ(store->get_api_key(), std::nullopt);
    const std::vector<fs::path> kept = kept_aside_settings(server_file().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                 std::regex(R"(server-config\.json\.invalid-\d{8}T\d{6})")));
    EXPECT_EQ(read_bytes(kept[0]), bad);
    EXPECT_EQ(file_mode(kept[0]), 0600u);
    EXPECT_TRUE(logs.contains("Could not load server config: "));
    EXPECT_TRUE(logs.contains("kept the unreadable file as " + kept[0].string()));
    // The start-up backup wrote the settings anew: defaults plus the backup reference.
    const Json written = json_io::read_file(server_file());
    EXPECT_EQ(written["api_key"], nullptr);
    EXPECT_EQ(written["fallback_models"], Json::array());
    EXPECT_EQ(written["last_backup_path"], *store->get_server_config().last_backup_path);
}

// The gateway limit reported is 67108864 bytes (64 MiB) and the settings limit 16777216 (16 MiB).
// The size is checked before reading.
TEST_F(StoreTest, OversizedFilesLoadAsUnreadable) {
    // Compressing 64 MiB into the history would take seconds, and nothing here needs a backup.
    break_backup_repository(constants().default_backup_repo_dir);
    const std::string key = R"({"api_key": "sk-keep-me-please"})";
    // Exactly at the limit still loads.
    write_bytes(server_file(), key + std::string(MAX_SERVER_CONFIG_BYTES - key.size(), ' '));
    EXPECT_EQ(make_store()->get_api_key(), "sk-keep-me-please");

    // One byte more is refused unread. Sparse files: nothing that large is really written.
    write_bytes(tarnwick_file(), R"({"a": 1})");
    fs::resize_file(tarnwick_file(), MAX_TARNWICK_CONFIG_BYTES + 1);
    write_bytes(server_file(), key);
    fs::resize_file(server_file(), MAX_SERVER_CONFIG_BYTES + 1);
    LogCapture logs;
    auto store = make_store();
    EXPECT_EQ(store->get_tarnwick_config(), Json::object());
    EXPECT_TRUE(logs.contains("Could not load Tarnwick config: cannot read " + tarnwick_file().string() +
                              " (over 67108864 bytes): File too large"));
    EXPECT_EQ(store->get_api_key(), std::nullopt);
    EXPECT_TRUE(logs.contains("Could not load server config: cannot read " + server_file().string() +
                              " (over 16777216 bytes): File too large; kept the unreadable file as "));
    const std::vector<fs::path> kept = kept_aside_settings(server_file().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    // The whole oversized file is moved aside, and no new settings file is left in its place.
    EXPECT_EQ(fs::file_size(kept[0]), MAX_SERVER_CONFIG_BYTES + 1);
    EXPECT_FALSE(fs::exists(server_file()));
}

// from_json reads the five known members and ignores others, and null is allowed for
// default_model. to_json writes exactly those five in a fixed order, and an empty object gives the
// default record. Wrong types, a null list or version, or a non-object throw
// std::invalid_argument.
TEST_F(StoreTest, ServerConfigRecordRules) {
    const Json full = json_io::parse(
        R"({"api_key": "k", "default_model": null, "fallback_models": ["a"], "last_backup_path": "p",)"
        R"( "config_version": "2.0", "extra": 1})");
    const ServerConfig config = ServerConfig::from_json(full);
    EXPECT_EQ(config.api_key, "k");
    EXPECT_EQ(config.fallback_models, std::vector<std::string>{"a"});
    EXPECT_EQ(config.config_version, "2.0");
    EXPECT_EQ(json_io::dump(config.to_json(), -1),
              R"({"api_key":"k","default_model":null,"fallback_models":["a"],"last_backup_path":"p","config_version":"2.0"})");
    EXPECT_EQ(ServerConfig::from_json(Json::object()), ServerConfig{});

    for (const char* bad : {R"([])", R"({"fallback_models": null})", R"({"config_version": null})",
                            R"({"api_key": 5})", R"({"fallback_models": ["a", 1]})", R"({"default_model": []})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ServerConfig::from_json(json_io::parse(bad)), std::invalid_argument);
    }
}

// Building the store is the only write here: the start-up backup rewrites the settings from the
// parsed record, so the unknown member is gone.
TEST_F(StoreTest, ExtraServerConfigMemberIsDroppedAtNextWrite) {
    write_bytes(tarnwick_file(), "{}");
    write_bytes(server_file(), R"({"api_key": "sk-abcdef", "unknown": true})");
    auto store = make_store();
    EXPECT_EQ(store->get_api_key(), "sk-abcdef");
    const Json written = json_io::read_file(server_file());
    EXPECT_FALSE(written.contains("unknown"));
    EXPECT_EQ(written["api_key"], "sk-abcdef");
}

// A 0644 settings file is narrowed to 0600 at start. With umask 0, a file the store creates must
// already be 0600, not narrowed afterwards.
TEST_F(StoreTest, ServerConfigEndsOwnerOnly) {
    write_bytes(tarnwick_file(), "{}");
    write_bytes(server_file(), R"({"api_key": "sk-abcdef"})");
    ::chmod(server_file().c_str(), 0644);
    auto store = make_store();
    EXPECT_EQ(file_mode(server_file()), 0600u);

    // A file created by the store is never readable by others, not even for a moment.
    fs::remove(server_file());
    ::umask(0);
    const auto result = store->run_write_frame({.save_settings = true}, [](WriteScope&) {});
    ::umask(022);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(file_mode(server_file()), 0600u);
}

// The write goes through the link into its target. The link stays a link and the target keeps
// 0640.
TEST_F(StoreTest, GatewayFileKeepsItsModeAndSymbolicLink) {
    const fs::path target = home_ / "real" / "gateway.json";
    write_bytes(target, "{}");
    ::chmod(target.c_str(), 0640);
    fs::create_directories(tarnwick_file().parent_path());
    fs::create_symlink(target, tarnwick_file());
    auto store = make_store();
    ASSERT_TRUE(store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["x"] = 1; }).success);
    EXPECT_TRUE(fs::is_symlink(tarnwick_file()));
    EXPECT_EQ(read_bytes(target), "{\n  \"x\": 1\n}");
    EXPECT_EQ(file_mode(target), 0640u);
}

// The rewrite uses the content loaded at start plus the edit, not an empty object.
TEST_F(StoreTest, DeletedGatewayFileIsWrittenBackFromMemory) {
    write_bytes(tarnwick_file(), R"({"keep": true})");
    auto store = make_store();
    fs::remove(tarnwick_file());
    ASSERT_TRUE(store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["new"] = 1; }).success);
    EXPECT_EQ(json_io::read_file(tarnwick_file()), json_io::parse(R"({"keep": true, "new": 1})"));
    // It holds the provider key: a gateway file the store creates is the owner's only.
    EXPECT_EQ(file_mode(tarnwick_file()), 0600u);
}

}  // namespace
}  // namespace tc::testing
