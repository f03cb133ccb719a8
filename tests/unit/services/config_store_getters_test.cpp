// The read side: which file wins for each setting, the status record, the token.
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// The four expected getter results for one pair of files.
struct GetterCase {
    const char* name;
    std::string server_config;  // empty: no file
    // Always written. Only the settings file can be absent.
    std::string gateway_config;
    std::optional<std::string> api_key;
    std::optional<std::string> default_model;
    std::vector<std::string> fallback_models;
    std::optional<std::string> memory_search_model;
};

class GetterTest : public StoreTest, public ::testing::WithParamInterface<GetterCase> {};

// Server settings win unless they are empty strings or an empty list, in which case the gateway
// value is used.
TEST_P(GetterTest, ServerSettingsTakePrecedence) {
    const GetterCase& c = GetParam();
    write_bytes(tarnwick_file(), c.gateway_config);
    if (!c.server_config.empty()) write_bytes(server_file(), c.server_config);
    auto store = make_store();
    EXPECT_EQ(store->get_api_key(), c.api_key);
    EXPECT_EQ(store->get_default_model(), c.default_model);
    EXPECT_EQ(store->get_fallback_models(), c.fallback_models);
    EXPECT_EQ(store->get_memory_search_model(), c.memory_search_model);
}

// Fallbacks come only from the settings file: GatewayWhenSettingsEmpty expects none despite the
// gateway list.
const char* const GATEWAY_WITH_EVERYTHING = R"({
  "models": {"providers": {"vorqa": {"apiKey": "sk-gateway", "models": [{"id": "a"}, {"id": "b"}]}}},
  "agents": {"defaults": {"model": {"primary": "vorqa/GLM-4", "fallbacks": ["vorqa/GLM-4"]},
                          "memorySearch": {"model": "Embed-1"}}}})";

// An empty gateway key is returned as "", not null. Any non-object on a path, such as a model
// given as a plain string, yields null.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetterTest,
    ::testing::Values(
        GetterCase{"GatewayWhenSettingsEmpty", R"({"api_key": "", "default_model": "", "fallback_models": []})",
                   GATEWAY_WITH_EVERYTHING, "sk-gateway", "vorqa/GLM-4", {}, "Embed-1"},
        GetterCase{"SettingsWin",
                   R"({"api_key": "sk-server", "default_model": "vorqa/Kimi", "fallback_models": ["vorqa/X"]})",
                   GATEWAY_WITH_EVERYTHING, "sk-server", "vorqa/Kimi", {"vorqa/X"}, "Embed-1"},
        GetterCase{"EmptyKeyWithoutGatewayKeyIsNull", R"({"api_key": ""})", "{}", std::nullopt, std::nullopt, {},
                   std::nullopt},
        GetterCase{"EmptyGatewayKeyIsKept", "", R"({"models": {"providers": {"vorqa": {"apiKey": ""}}}})", "",
                   std::nullopt, {}, std::nullopt},
        GetterCase{"NonObjectOnThePathIsNull", "",
                   R"({"models": "x", "agents": {"defaults": {"model": "vorqa/A", "memorySearch": [1]}}})",
                   std::nullopt, std::nullopt, {}, std::nullopt},
        GetterCase{"NonObjectTopLevel", "", "[1, 2]", std::nullopt, std::nullopt, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// default_model and memory_search_model come from the gateway, fallbacks from the settings, and
// api_key_configured from the gateway key. total_models 2 counts the two models listed under the
// provider.
TEST_F(StoreTest, StatusReportsTheInMemoryState) {
    write_bytes(tarnwick_file(), GATEWAY_WITH_EVERYTHING);
    write_bytes(server_file(), R"({"fallback_models": ["vorqa/X"]})");
    env_.set("TARNWICK_CONSOLE_API_TOKEN", "");
    auto store = make_store();

    const ConfigStatus status = store->get_status();
    EXPECT_EQ(status.config_path, tarnwick_file().string());
    EXPECT_EQ(status.server_config_path, server_file().string());
    EXPECT_EQ(status.default_model, "vorqa/GLM-4");
    EXPECT_EQ(status.fallback_models, std::vector<std::string>{"vorqa/X"});
    EXPECT_EQ(status.memory_search_model, "Embed-1");
    EXPECT_EQ(status.total_models, 2);
    EXPECT_TRUE(status.api_key_configured);
    EXPECT_TRUE(status.auth_enabled);  // an empty token still switches authentication on
    EXPECT_EQ(status.last_backup, store->get_server_config().last_backup_path);
    EXPECT_EQ(store->get_bearer_token(), "");

    // An outside edit is not seen until the next load.
    write_bytes(tarnwick_file(), "{}");
    // Still 2 after the file on disk is cleared.
    EXPECT_EQ(store->get_status().total_models, 2);
}

// With no files and no token variable, authentication is off and the token is nullopt.
TEST_F(StoreTest, StatusWithoutAnything) {
    auto store = make_store();
    const ConfigStatus status = store->get_status();
    EXPECT_EQ(status.total_models, 0);
    EXPECT_FALSE(status.api_key_configured);
    EXPECT_FALSE(status.auth_enabled);
    EXPECT_EQ(status.last_backup, std::nullopt);
    EXPECT_EQ(store->get_bearer_token(), std::nullopt);
}

TEST_F(StoreTest, TokenAndKeysNeverReachTheLog) {
    env_.set("TARNWICK_CONSOLE_API_TOKEN", "console-token-123");
    write_bytes(tarnwick_file(), R"({"env": {"vars": {"VORQA_API_KEY": "sk-gateway-env-key"}}})");
    write_bytes(server_file(), R"({"api_key": "sk-server-key-456"})");
    auto store = make_store();
    // Capturing starts after the store is built, so only the explicit line is checked. Each secret
    // is replaced by ***, whether it came from the environment, the gateway env vars or the
    // settings file.
    LogCapture logs;
    log::get("config_manager")->error("leak? console-token-123 sk-gateway-env-key sk-server-key-456");
    EXPECT_FALSE(logs.contains("console-token-123"));
    EXPECT_FALSE(logs.contains("sk-gateway-env-key"));
    EXPECT_FALSE(logs.contains("sk-server-key-456"));
    EXPECT_TRUE(logs.contains("leak? ***"));
}

}  // namespace
}  // namespace tc::testing
