// The provider API key: the six places it is written to, the agent files' layouts and modes,
// and the result when one of the four writes fails.
#include <sys/stat.h>

#include "services/config_manager/agent_files.hpp"
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// The one key written everywhere; later tests also search the logs for it to show that it is never
// printed.
constexpr const char* kKey = "sk-vorqa-0123456789abcdef";

class ApiKeyStoreTest : public StoreTest {
protected:
    // The two agent files live under the test home's main agent directory, which the store creates
    // when it writes them.
    fs::path agent_dir() const { return home_ / ".tarnwick" / "agents" / "main" / "agent"; }
    fs::path profiles_file() const { return agent_dir() / "auth-profiles.json"; }
    fs::path models_file() const { return agent_dir() / "models.json"; }
    Json read_json(const fs::path& path) const { return json_io::parse(read_bytes(path)); }
    std::size_t commits(const TestStore& store) const { return commit_subjects(store.backup_repo_dir()).size(); }
};

TEST_F(ApiKeyStoreTest, WithoutProviderEntryOrRemoteTheKeyReachesTheOtherPlaces) {
    write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"memorySearch": {"model": "m"}}}})");
    auto store = make_store();
    const mode_t old_umask = ::umask(0);  // the agent files' mode does not depend on the umask
    // Taken before the update, this gives a lower bound for createdAt, in milliseconds since the
    // epoch.
    const auto before = std::chrono::system_clock::now();
    const auto [ok, reference] = store->update_api_key(kKey);
    ::umask(old_umask);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(reference.has_value());

    // The server settings file keeps the key under "api_key", separate from the gateway file's
    // env.vars entry.
    EXPECT_EQ(read_json(server_file()).at("api_key"), kKey);
    // No provider entry is created, and nothing under agents changes.
    EXPECT_EQ(read_bytes(tarnwick_file()), R"({
  "agents": {
    "defaults": {
      "memorySearch": {
        "model": "m"
      }
    }
  },
  "models": {
    "providers": {}
  },
  "env": {
    "vars": {
      "VORQA_API_KEY": "sk-vorqa-0123456789abcdef"
    }
  }
})");
    EXPECT_EQ(store->get_api_key(), kKey);

    // Both agent files are new, in their new-file layout.
    const Json profiles = read_json(profiles_file());
    // createdAt depends on the clock, so it is read back and spliced into the expected text
    // instead of being predicted.
    const std::int64_t created = profiles["profiles"]["vorqa:default"]["createdAt"].get<std::int64_t>();
    EXPECT_GE(created, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_EQ(read_bytes(profiles_file()), R"({
  "version": 1,
  "profiles": {
    "vorqa:default": {
      "type": "api_key",
      "provider": "vorqa",
      "key": "sk-vorqa-0123456789abcdef",
      "createdAt": )" + std::to_string(created) + R"(
    }
  },
  "order": {},
  "lastGood": {},
  "usageStats": {}
})");
    // A newly created provider entry gets a base URL, an api kind and an empty models list besides
    // the key.
    EXPECT_EQ(read_bytes(models_file()), R"({
  "providers": {
    "vorqa": {
      "baseUrl": "https://api.vorqa.com/v1",
      "apiKey": "sk-vorqa-0123456789abcdef",
      "api": "openai-completions",
      "models": []
    }
  }
})");
    // All three files holding the key end up mode 0600 even though the umask was 0 while they were
    // written.
    EXPECT_EQ(file_mode(profiles_file()), 0600u);
    EXPECT_EQ(file_mode(models_file()), 0600u);
    EXPECT_EQ(file_mode(server_file()), 0600u);
}

TEST_F(ApiKeyStoreTest, ExistingPlacesAreReplacedInPlaceAndOtherMembersKept) {
    env_.set("VORQA_CODE_BASE_URL", "http://127.0.0.1:9/");
    write_bytes(tarnwick_file(), R"({"models": {"providers": {"vorqa": {"baseUrl": "b", "apiKey": "old", "models": []}}},
        "agents": {"defaults": {"memorySearch": {"enabled": true, "remote": {"baseUrl": "e", "apiKey": "old", "batch": {}}}}},
        "env": {"vars": {"OTHER": "1", "VORQA_API_KEY": "old"}}})");
    write_bytes(profiles_file(), R"({"version": 3, "profiles": {"vorqa:default": {"type": "x", "extra": 1},
        "other:default": {"key": "名前"}}, "usageStats": {"a": 1}})");
    write_bytes(models_file(), R"({"providers": {"vorqa": {"baseUrl": "https://custom/v1", "apiKey": "old",
        "models": [{"id": "kept"}]}, "other": {"apiKey": "x"}}, "note": "é"})");
    ::chmod(profiles_file().c_str(), 0644);
    auto store = make_store();
    ASSERT_TRUE(store->update_api_key(kKey).success);

    const Json gateway = read_json(tarnwick_file());
    EXPECT_EQ(json_io::dump(gateway["models"], -1),
              R"({"providers":{"vorqa":{"baseUrl":"b","apiKey":"sk-vorqa-0123456789abcdef","models":[]}}})");
    EXPECT_EQ(json_io::dump(gateway["agents"]["defaults"]["memorySearch"], -1),
              R"({"enabled":true,"remote":{"baseUrl":"e","apiKey":"sk-vorqa-0123456789abcdef","batch":{}}})");
    EXPECT_EQ(json_io::dump(gateway["env"], -1), R"({"vars":{"OTHER":"1","VORQA_API_KEY":"sk-vorqa-0123456789abcdef"}})");

    // version untouched, the replaced profile keeps its place, missing members appended in
    // order, non-ASCII escaped.
    const std::string profiles_text = read_bytes(profiles_file());
    EXPECT_NE(profiles_text.find(R"("key": "\u540d\u524d")"), std::string::npos) << profiles_text;
    Json profiles = json_io::parse(profiles_text);
    const Json created = profiles["profiles"]["vorqa:default"]["createdAt"];
    ASSERT_TRUE(created.is_number_integer());
    // Zeroed so the whole document can be compared as fixed text despite the clock-dependent
    // timestamp.
    profiles["profiles"]["vorqa:default"]["createdAt"] = 0;
    // The vorqa profile is rebuilt: "extra" is gone, and type, provider, key and createdAt appear
    // in that order. usageStats keeps its position, and the missing order and lastGood are
    // appended after it.
    EXPECT_EQ(json_io::dump(profiles, -1),
              R"({"version":3,"profiles":{"vorqa:default":{"type":"api_key","provider":"vorqa",)"
              R"("key":"sk-vorqa-0123456789abcdef","createdAt":0},"other:default":{"key":"名前"}},)"
              R"("usageStats":{"a":1},"order":{},"lastGood":{}})");
    EXPECT_EQ(file_mode(profiles_file()), 0600u);

    // Only the key changes in an existing provider.
    EXPECT_EQ(read_bytes(models_file()), R"({
  "providers": {
    "vorqa": {
      "baseUrl": "https://custom/v1",
      "apiKey": "sk-vorqa-0123456789abcdef",
      "models": [
        {
          "id": "kept"
        }
      ]
    },
    "other": {
      "apiKey": "x"
    }
  },
  "note": "\u00e9"
})");
}

// The invalid profiles file makes its own write fail and stay untouched byte for byte, while the
// other three writes still happen. The backup reference is still produced, and the log names the
// file but never the key.
TEST_F(ApiKeyStoreTest, OneFailedWriteMakesTheResultFalseAndTheOthersStillHappen) {
    write_bytes(tarnwick_file(), R"({})");
    write_bytes(profiles_file(), "{not json");
    auto store = make_store();
    LogCapture logs;
    const auto [ok, reference] = store->update_api_key(kKey);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reference.has_value());
    EXPECT_EQ(read_bytes(profiles_file()), "{not json");
    EXPECT_EQ(read_json(models_file())["providers"]["vorqa"]["apiKey"], kKey);
    EXPECT_EQ(read_json(server_file())["api_key"], kKey);
    EXPECT_EQ(read_json(tarnwick_file())["env"]["vars"]["VORQA_API_KEY"], kKey);
    EXPECT_TRUE(logs.contains("Failed to update auth-profiles.json: "));
    EXPECT_FALSE(logs.contains(kKey));
}

// With the repository broken, all files are still written, but the result is false and no
// reference is returned.
TEST_F(ApiKeyStoreTest, WithoutAUsableBackupTheFilesAreWrittenButTheResultIsFalse) {
    write_bytes(tarnwick_file(), R"({})");
    auto store = make_store();
    break_backup_repository(store->backup_repo_dir());
    const auto [ok, reference] = store->update_api_key(kKey);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reference, std::nullopt);
    EXPECT_EQ(read_json(tarnwick_file())["env"]["vars"]["VORQA_API_KEY"], kKey);
    EXPECT_EQ(read_json(profiles_file())["profiles"]["vorqa:default"]["key"], kKey);
    EXPECT_EQ(read_json(models_file())["providers"]["vorqa"]["apiKey"], kKey);
}

// There is no reference because no earlier file existed, yet the repository still ends with one
// commit and the created file holds only the members the key needs.
TEST_F(ApiKeyStoreTest, WithoutGatewayFileTheSaveCreatesIt) {
    auto store = make_store();
    const auto [ok, reference] = store->update_api_key(kKey);
    EXPECT_TRUE(ok);
    EXPECT_EQ(reference, std::nullopt);  // nothing to back up before
    EXPECT_EQ(json_io::dump(read_json(tarnwick_file()), -1),
              R"({"models":{"providers":{}},"env":{"vars":{"VORQA_API_KEY":"sk-vorqa-0123456789abcdef"}}})");
    EXPECT_EQ(commit_subjects(store->backup_repo_dir()).size(), 1u);
}

TEST_F(ApiKeyStoreTest, OddShapesAreLeftAloneOrRefused) {
    // A provider entry or remote of another kind is not replaced; an env that is no object
    // cannot take the key: the configuration files stay as they were, the agent files are
    // still written, and the result is false.
    write_bytes(tarnwick_file(), R"({"models": {"providers": {"vorqa": "x"}},
        "agents": {"defaults": {"memorySearch": {"remote": "r"}}}})");
    auto store = make_store();
    // Success here even though the odd provider and remote values were left as they were.
    EXPECT_TRUE(store->update_api_key(kKey).success);
    const Json gateway = read_json(tarnwick_file());
    EXPECT_EQ(gateway["models"]["providers"]["vorqa"], "x");
    EXPECT_EQ(gateway["agents"]["defaults"]["memorySearch"]["remote"], "r");

    write_bytes(tarnwick_file(), R"({"env": []})");
    // An env that is an array makes this call fail. The gateway file stays byte-identical, the
    // server file keeps the earlier key, and models.json still receives the new key.
    EXPECT_FALSE(store->update_api_key("sk-another-key-000").success);
    EXPECT_EQ(read_bytes(tarnwick_file()), R"({"env": []})");
    EXPECT_EQ(read_json(server_file())["api_key"], kKey);
    EXPECT_EQ(read_json(models_file())["providers"]["vorqa"]["apiKey"], "sk-another-key-000");
}

// with_auth_profile needs an object whose profiles member, when present, is an object;
// with_provider_key needs an object providers member and an object vorqa entry. Anything else
// throws std::invalid_argument.
TEST(AgentFiles, RefusedDocuments) {
    EXPECT_THROW(agent_files::with_auth_profile(Json::array(), "k", 1), std::invalid_argument);
    EXPECT_THROW(agent_files::with_auth_profile(json_io::parse(R"({"profiles": []})"), "k", 1), std::invalid_argument);
    EXPECT_THROW(agent_files::with_provider_key(json_io::parse(R"({"providers": 1})"), "k", "b"), std::invalid_argument);
    EXPECT_THROW(agent_files::with_provider_key(json_io::parse(R"({"providers": {"vorqa": null}})"), "k", "b"),
                 std::invalid_argument);
    // Other members of another kind are none of this file's business.
    EXPECT_NO_THROW(agent_files::with_auth_profile(json_io::parse(R"({"order": 5})"), "k", 1));
}

}  // namespace
}  // namespace tc::testing
