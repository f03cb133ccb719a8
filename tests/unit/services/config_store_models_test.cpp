// Model choices, the catalogue write and the forced model reset: their write shapes in member
// order, the rebuild of the agents' model map, and the conflicts between default and fallbacks.
#include "services/config_manager/model_names.hpp"
#include "store_test_support.hpp"
#include "utils/vorqa_models.hpp"

namespace tc::testing {
namespace {

// A name with no '/' gets the provider prefix. Any name containing '/' anywhere, even "/x" or
// "x/", is kept as given. The empty name becomes the prefix alone, and case is never changed. The
// key check is an exact, case-sensitive prefix match that includes the slash.
TEST(ModelNames, NormalisationTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Kimi-K2.5", "vorqa/Kimi-K2.5"},   {"vorqa/Kimi-K2.5", "vorqa/Kimi-K2.5"},
        {"other/model-x", "other/model-x"}, {"a/b/c", "a/b/c"},
        {"/x", "/x"},                       {"x/", "x/"},
        {"", "vorqa/"},                     {"kimi-k2.5", "vorqa/kimi-k2.5"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(normalize_model_name(name), expected) << name;
    EXPECT_TRUE(is_provider_model_key("vorqa/A"));
    EXPECT_TRUE(is_provider_model_key("vorqa/"));
    EXPECT_FALSE(is_provider_model_key("vorqa"));
    EXPECT_FALSE(is_provider_model_key("vorqax/A"));
    EXPECT_FALSE(is_provider_model_key("Vorqa/A"));
}

// The rebuild keeps other providers' keys in place with their options and drops every existing key
// of the provider. It then appends the normalized ids in order, leaving out embedding models. Only
// the key equal to the primary gets the alias object. A repeated id is placed once, at its first
// position.
TEST(UpdateAgentsModels, RebuildTable) {
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> ids;
        const char* primary;
        const char* expected_map;
    };
    const Case cases[] = {
        {"other providers keep place and options, alias on the primary",
         R"({"agents":{"defaults":{"models":{"vorqa/Old":{"alias":"x"},"openai/gpt-x":{"t":1}}}}})",
         {"Kimi-K2.5", "GLM-4"}, "vorqa/Kimi-K2.5",
         R"({"openai/gpt-x":{"t":1},"vorqa/Kimi-K2.5":{"alias":"vorqa"},"vorqa/GLM-4":{}})"},
        {"embedding models left out", R"({})", {"Qwen3-VL-Embedding-8B", "A"}, "vorqa/A",
         R"({"vorqa/A":{"alias":"vorqa"}})"},
        {"a primary of another provider carries no alias", R"({})", {"A"}, "other/model-x", R"({"vorqa/A":{}})"},
        {"a repeated id keeps its first place and the later value", R"({})", {"A", "B", "A"}, "vorqa/A",
         R"({"vorqa/A":{"alias":"vorqa"},"vorqa/B":{}})"},
        {"an empty list only cleans", R"({"agents":{"defaults":{"models":{"vorqa/A":{}}}}})", {}, "vorqa/A", R"({})"},
    };
    for (const auto& c : cases) {
        Json config = json_io::parse(c.config);
        ConfigManager::update_agents_models(config, c.ids, c.primary);
        EXPECT_EQ(json_io::dump(config["agents"]["defaults"]["models"], -1), c.expected_map) << c.name;
    }
    // When defaults is not an object the rebuild throws EditRejected instead of replacing it.
    Json odd = json_io::parse(R"({"agents": {"defaults": "text"}})");
    EXPECT_THROW(ConfigManager::update_agents_models(odd, {"A"}, "vorqa/A"), EditRejected);
}

TEST(UpdateAgentsModels, LongListsAreBuiltInOnePass) {
    // The catalogue is outside input: a key search per model would make this take minutes.
    std::vector<std::string> ids;
    // The 200000 ids hold 150000 distinct names, so the map ends with those plus "o/x": 150001
    // entries.
    for (int i = 0; i < 200000; ++i) ids.push_back("M-" + std::to_string(i % 150000));
    Json config = json_io::parse(R"({"agents": {"defaults": {"models": {"o/x": {"k": 1}}}}})");
    ConfigManager::update_agents_models(config, ids, "vorqa/M-7");
    const Json& map = config["agents"]["defaults"]["models"];
    ASSERT_EQ(map.size(), 150001u);
    const auto& members = map.get_ref<const Json::object_t&>();
    EXPECT_EQ(members.front().first, "o/x");
    // "o/x" sits at position 0 and M-0 to M-7 take positions 1 to 8, so the primary lands at 8
    // with the alias.
    EXPECT_EQ((members.begin() + 8)->first, "vorqa/M-7");
    EXPECT_EQ((members.begin() + 8)->second, Json({{"alias", "vorqa"}}));
    EXPECT_EQ(members.back().first, "vorqa/M-149999");
}

class ModelStoreTest : public StoreTest {
protected:
    // Settings are written only when given; otherwise the store starts with whatever server
    // settings it makes itself.
    void start(const std::string& gateway, const std::string& settings = "") {
        write_bytes(tarnwick_file(), gateway);
        if (!settings.empty()) write_bytes(server_file(), settings);
        store_ = make_store();
    }
    Json gateway() const { return json_io::parse(read_bytes(tarnwick_file())); }
    Json settings() const { return json_io::parse(read_bytes(server_file())); }
    std::string compact(const Json& value) const { return json_io::dump(value, -1); }
    // Takes the text between the first "(" and the first ")" of each commit subject, newest first.
    std::vector<std::string> reasons() const {
        std::vector<std::string> result;
        for (const auto& subject : commit_subjects(store_->backup_repo_dir())) {
            const auto open = subject.find('('), close = subject.find(')');
            result.push_back(subject.substr(open + 1, close - open - 1));
        }
        return result;
    }
    // Builds a server settings file in which only fallback_models varies.
    static std::string settings_with_fallbacks(const std::string& fallbacks) {
        return R"({"api_key": null, "default_model": null, "fallback_models": )" + fallbacks +
               R"(, "last_backup_path": null, "config_version": "1.0.0"})";
    }
    std::unique_ptr<TestStore> store_;
};

// The catalogue lists three ids, and bge-m3 never appears in the rebuilt maps. The model object
// carries a fallback and an extra member that later checks follow, and the map holds another
// provider's key.
constexpr const char* kProviderModels =
    R"({"models": {"providers": {"vorqa": {"models": [{"id": "Kimi-K2.5"}, {"id": "GLM-4"}, {"id": "bge-m3"}]}}},
        "agents": {"defaults": {"model": {"primary": "vorqa/GLM-4", "fallbacks": ["vorqa/X"], "extra": 1},
                                "models": {"openai/gpt-x": {"temperature": 1}, "vorqa/GLM-4": {"alias": "vorqa"}}}}})";

TEST_F(ModelStoreTest, DefaultModelIsNormalisedStoredTwiceAndTheMapRebuilt) {
    start(kProviderModels);
    // The bare id is normalized and written both as the settings' default_model and as the
    // gateway's primary. The rest of the model object keeps its members and order.
    const ModelChange change = store_->set_default_model("Kimi-K2.5");
    EXPECT_TRUE(change.success);
    EXPECT_TRUE(change.backup_reference.has_value());
    EXPECT_EQ(change.previous_model, "vorqa/GLM-4");
    EXPECT_EQ(settings()["default_model"], "vorqa/Kimi-K2.5");
    const Json defaults = gateway()["agents"]["defaults"];
    EXPECT_EQ(compact(defaults["model"]), R"({"primary":"vorqa/Kimi-K2.5","fallbacks":["vorqa/X"],"extra":1})");
    // The map follows the catalogue order, minus bge-m3. GLM-4 keeps its key but loses the alias,
    // which moves to the new primary.
    EXPECT_EQ(compact(defaults["models"]),
              R"({"openai/gpt-x":{"temperature":1},"vorqa/Kimi-K2.5":{"alias":"vorqa"},"vorqa/GLM-4":{}})");
    EXPECT_EQ(store_->get_default_model(), "vorqa/Kimi-K2.5");
    // A single post-api-write commit follows startup. There was nothing new for a pre-update
    // backup to commit.
    EXPECT_EQ(reasons(), (std::vector<std::string>{"post-api-write", "startup"}));

    // Another provider's model is stored as given; no provider key carries the alias.
    ASSERT_TRUE(store_->set_default_model("other/model-x").success);
    EXPECT_EQ(gateway()["agents"]["defaults"]["model"]["primary"], "other/model-x");
    EXPECT_EQ(compact(gateway()["agents"]["defaults"]["models"]),
              R"({"openai/gpt-x":{"temperature":1},"vorqa/Kimi-K2.5":{},"vorqa/GLM-4":{}})");
}

// The conflict is checked before anything is written. The gateway file, the settings and the
// reported default all stay as they were.
TEST_F(ModelStoreTest, DefaultAndFallbacksAreKeptApart) {
    start(R"({})", settings_with_fallbacks(R"(["vorqa/A", "vorqa/B"])"));
    const std::string gateway_before = read_bytes(tarnwick_file());
    try {
        store_->set_default_model("A");
        ADD_FAILURE() << "no conflict reported";
    } catch (const ModelConflict& conflict) {
        EXPECT_STREQ(conflict.what(), "Default model cannot be in fallback models: vorqa/A");
    }
    EXPECT_EQ(read_bytes(tarnwick_file()), gateway_before);
    EXPECT_EQ(settings()["default_model"], nullptr);
    EXPECT_EQ(store_->get_default_model(), std::nullopt);

    ASSERT_TRUE(store_->set_default_model("C").success);
    // The gateway had no model object, so it gets only the primary. The fallbacks in the settings
    // are not copied into it.
    EXPECT_EQ(compact(gateway()["agents"]["defaults"]["model"]), R"({"primary":"vorqa/C"})");
    EXPECT_EQ(store_->get_fallback_models(), (std::vector<std::string>{"vorqa/A", "vorqa/B"}));

    const auto commits = reasons().size();
    EXPECT_THROW(
        {
            try {
                store_->set_fallback_models({"D", "vorqa/C"});
            } catch (const ModelConflict& conflict) {
                EXPECT_STREQ(conflict.what(), "Fallback model cannot be the default model: vorqa/C");
                throw;
            }
        },
        ModelConflict);
    EXPECT_EQ(store_->get_fallback_models(), (std::vector<std::string>{"vorqa/A", "vorqa/B"}));
    EXPECT_EQ(reasons().size(), commits);  // the pre-update backup had nothing new to commit
}

TEST_F(ModelStoreTest, FallbacksAreNormalisedInOrderAndAddedToTheMap) {
    start(kProviderModels);
    // Each name is normalized in the given order and duplicates are kept, so "A" and "vorqa/A"
    // both appear. The previous list is empty even though the gateway held ["vorqa/X"]: that
    // gateway list is not what is reported, and it is replaced, not merged.
    const FallbackChange change = store_->set_fallback_models({"A", "vorqa/A", "openai/gpt-x", "Kimi-K2.5"});
    EXPECT_TRUE(change.success);
    EXPECT_EQ(change.previous_fallbacks, std::vector<std::string>{});
    const std::string expected = R"(["vorqa/A","vorqa/A","openai/gpt-x","vorqa/Kimi-K2.5"])";
    EXPECT_EQ(compact(settings()["fallback_models"]), expected);
    const Json defaults = gateway()["agents"]["defaults"];
    EXPECT_EQ(compact(defaults["model"]),
              R"({"primary":"vorqa/GLM-4","fallbacks":["vorqa/A","vorqa/A","openai/gpt-x","vorqa/Kimi-K2.5"],"extra":1})");
    // Only provider keys not yet in the map are appended, each once. Existing keys keep their
    // place and options.
    EXPECT_EQ(compact(defaults["models"]),
              R"({"openai/gpt-x":{"temperature":1},"vorqa/GLM-4":{"alias":"vorqa"},"vorqa/A":{},"vorqa/Kimi-K2.5":{}})");

    // An empty list clears both places and leaves the map alone.
    const FallbackChange cleared = store_->set_fallback_models({});
    EXPECT_TRUE(cleared.success);
    EXPECT_EQ(compact(Json(cleared.previous_fallbacks)), expected);
    EXPECT_EQ(compact(settings()["fallback_models"]), "[]");
    EXPECT_EQ(compact(gateway()["agents"]["defaults"]["model"]["fallbacks"]), "[]");
    EXPECT_EQ(compact(gateway()["agents"]["defaults"]["models"]), compact(defaults["models"]));
}

// The existing "vorqa/F-3" key stays first with its alias and is not added again, so 20000 names
// give 20000 entries.
TEST_F(ModelStoreTest, ManyFallbacksAreAddedInOnePass) {
    start(R"({"agents": {"defaults": {"models": {"vorqa/F-3": {"alias": "vorqa"}}}}})");
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) names.push_back("F-" + std::to_string(i));
    ASSERT_TRUE(store_->set_fallback_models(names).success);
    const Json map = gateway()["agents"]["defaults"]["models"];
    EXPECT_EQ(map.size(), 20000u);
    EXPECT_EQ(map.begin().key(), "vorqa/F-3");
    EXPECT_EQ(map["vorqa/F-3"], Json({{"alias", "vorqa"}}));
}

TEST_F(ModelStoreTest, MemorySearchModelReplacesTheObjectWhole) {
    env_.set("VORQA_CODE_BASE_URL", "http://127.0.0.1:1");
    start(R"({"agents": {"defaults": {"memorySearch": {"model": "old", "extra": true, "remote": {"x": 1}}}}})");
    // The model name is stored untrimmed, and the whole memorySearch object is replaced. "extra"
    // and the old remote are gone, and baseUrl is the environment URL with "/v1" appended.
    const ModelChange change = store_->set_memory_search_model("  Qwen3-VL-Embedding-8B ");
    EXPECT_TRUE(change.success);
    EXPECT_EQ(change.previous_model, "old");
    EXPECT_EQ(compact(gateway()["agents"]["defaults"]["memorySearch"]),
              R"({"enabled":true,"provider":"openai","model":"  Qwen3-VL-Embedding-8B ",)"
              R"("remote":{"baseUrl":"http://127.0.0.1:1/v1","apiKey":"","batch":{"enabled":false}}})");
    EXPECT_EQ(settings()["default_model"], nullptr);  // the server settings hold no memory model

    // The stored API key is empty until one is set. The next memory write then copies it into
    // remote.apiKey.
    ASSERT_TRUE(store_->update_api_key("sk-memory-key-1").success);
    ASSERT_TRUE(store_->set_memory_search_model("e").success);
    EXPECT_EQ(gateway()["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"], "sk-memory-key-1");
}

// With defaults holding text, each of the four operations reports failure instead of throwing. The
// file stays byte-identical and only the startup commit exists.
TEST_F(ModelStoreTest, StructureOfAnotherKindIsRefusedAndNothingSaved) {
    start(R"({"agents": {"defaults": "text"}})");
    const std::string before = read_bytes(tarnwick_file());
    EXPECT_FALSE(store_->set_default_model("A").success);
    EXPECT_FALSE(store_->set_fallback_models({"A"}).success);
    EXPECT_FALSE(store_->set_memory_search_model("A").success);
    EXPECT_FALSE(store_->force_rollback().success);
    EXPECT_EQ(read_bytes(tarnwick_file()), before);
    EXPECT_EQ(store_->get_default_model(), std::nullopt);
    EXPECT_EQ(reasons(), std::vector<std::string>{"startup"});
}

// Defaults: no vision, no reasoning, and a 128000-token context.
ModelDetail detail(std::string id, bool vision = false, bool reasoning = false, std::int64_t context = 128000) {
    ModelDetail d;
    d.id = std::move(id);
    d.supports_vision = vision;
    d.supports_reasoning = reasoning;
    d.context_window = context;
    return d;
}

TEST_F(ModelStoreTest, ProviderModelsReplaceTheEntryWholeAndRebuildTheMap) {
    env_.set("VORQA_CODE_BASE_URL", "http://127.0.0.1:1");
    start(R"({"models": {"mode": "merge", "providers": {"vorqa": {"baseUrl": "old", "hand": 1, "models": [{"id": "Gone"}]},
                                                          "other": {}}},
              "auth": {"profiles": {"vorqa:default": {"old": 1}, "x:default": {}}},
              "agents": {"defaults": {"model": {"primary": "vorqa/B"}, "models": {"vorqa/Gone": {}, "o/x": {}}}}})");
    const std::vector<ModelDetail> models = {detail("A", true, true, 200000), detail("text-embedding-3"),
                                             detail("VORQA-O1"), detail("B"), detail("B")};
    // Five details give four written models because text-embedding-3 is dropped. Both copies of B
    // are kept in the list.
    const ProviderModelsUpdate update = store_->update_provider_models(models, "sk-refresh-key");
    EXPECT_TRUE(update.success);
    EXPECT_EQ(update.models_written, 4);
    const Json written = gateway();
    // The provider entry is rebuilt whole, so baseUrl "old", "hand" and the old model list
    // disappear. A vision model adds "image" to its input. The second written model carries its
    // own api member instead of compat.
    EXPECT_EQ(compact(written["models"]["providers"]["vorqa"]),
              R"({"baseUrl":"http://127.0.0.1:1/v1","apiKey":"sk-refresh-key","api":"openai-completions","models":[)"
              R"({"id":"A","name":"A","reasoning":true,"input":["text","image"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":200000,"maxTokens":16384,"compat":{"supportsDeveloperRole":false}},)"
              R"({"id":"VORQA-O1","name":"VORQA-O1","reasoning":false,"input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":128000,"maxTokens":16384,"api":"openai-responses"},)"
              R"({"id":"B","name":"B","reasoning":false,"input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":128000,"maxTokens":16384,"compat":{"supportsDeveloperRole":false}},)"
              R"({"id":"B","name":"B","reasoning":false,"input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":128000,"maxTokens":16384,"compat":{"supportsDeveloperRole":false}}]})");
    EXPECT_EQ(compact(written["models"]["providers"]["other"]), "{}");
    // Only the provider's own auth profile is reset, to provider and mode. Other profiles are left
    // as they were.
    EXPECT_EQ(compact(written["auth"]), R"({"profiles":{"vorqa:default":{"provider":"vorqa","mode":"api_key"},"x:default":{}}})");
    // The stale provider key is removed and the other key stays first. B appears once, with the
    // alias, because it is the primary.
    EXPECT_EQ(compact(written["agents"]["defaults"]["models"]),
              R"({"o/x":{},"vorqa/A":{},"vorqa/VORQA-O1":{},"vorqa/B":{"alias":"vorqa"}})");
    // The refresh makes its pre-update backup itself: only the write's commit here.
    EXPECT_EQ(reasons(), (std::vector<std::string>{"post-api-write", "startup"}));
}

// With no primary set, the map is not rebuilt and its provider key survives. Embedding-only
// details give an empty model list and zero written.
TEST_F(ModelStoreTest, ProviderModelsWithoutDefaultLeaveTheMapAndAllEmbeddingGivesNoEntries) {
    start(R"({"agents": {"defaults": {"models": {"vorqa/Kept": {}}}}})");
    const ProviderModelsUpdate update = store_->update_provider_models({detail("bge-m3"), detail("Embed-X")}, "k");
    EXPECT_TRUE(update.success);
    EXPECT_EQ(update.models_written, 0);
    EXPECT_EQ(compact(gateway()["models"]["providers"]["vorqa"]["models"]), "[]");
    EXPECT_EQ(compact(gateway()["agents"]["defaults"]["models"]), R"({"vorqa/Kept":{}})");
}

TEST_F(ModelStoreTest, ForceRollbackSetsTheFixedState) {
    env_.set("VORQA_CODE_BASE_URL", "http://127.0.0.1:1");
    start(R"({"models": {"providers": {"vorqa": {"models": [{"id": "GLM-4"}, {"id": "Kimi-K2.5"}]}}},
              "agents": {"defaults": {"model": {"fallbacks": ["vorqa/F"], "primary": "vorqa/GLM-4", "x": 1},
                                      "memorySearch": {"model": "old-embed", "extra": 1}}}})",
          R"({"api_key": "sk-forced-key", "default_model": "vorqa/GLM-4", "fallback_models": ["vorqa/F"],
              "last_backup_path": null, "config_version": "1.0.0"})");
    // The reset fixes the default to Kimi-K2.5, empties the fallbacks and sets the memory model.
    // It reports the previous and new value for each.
    const ForcedReset reset = store_->force_rollback();
    EXPECT_TRUE(reset.success);
    EXPECT_TRUE(reset.backup_reference.has_value());
    EXPECT_EQ(compact(reset.applied_changes),
              R"({"default_model_updated":true,"fallback_models_updated":true,"memory_search_updated":true,)"
              R"("previous_default_model":"vorqa/GLM-4","new_default_model":"vorqa/Kimi-K2.5",)"
              R"("previous_fallback_models":["vorqa/F"],"new_fallback_models":[],)"
              R"("previous_memory_model":"old-embed","new_memory_model":"Qwen3-VL-Embedding-8B"})");
    const Json s = settings();
    EXPECT_EQ(s["default_model"], "vorqa/Kimi-K2.5");
    EXPECT_EQ(compact(s["fallback_models"]), "[]");
    const Json defaults = gateway()["agents"]["defaults"];
    // The model object keeps only primary and fallbacks, dropping "x". The memory remote takes the
    // API key from the settings. The map is rebuilt from the catalogue, with the alias on the new
    // primary.
    EXPECT_EQ(compact(defaults), R"({"model":{"primary":"vorqa/Kimi-K2.5","fallbacks":[]},)"
                                 R"("memorySearch":{"enabled":true,"provider":"openai","model":"Qwen3-VL-Embedding-8B",)"
                                 R"("remote":{"baseUrl":"http://127.0.0.1:1/v1","apiKey":"sk-forced-key","batch":{"enabled":false}}},)"
                                 R"("models":{"vorqa/GLM-4":{},"vorqa/Kimi-K2.5":{"alias":"vorqa"}}})");
}

// Starting from an empty configuration, every previous value is reported as null or [].
TEST_F(ModelStoreTest, ForceRollbackFromNothingAndWithoutGit) {
    start(R"({})");
    ForcedReset reset = store_->force_rollback();
    EXPECT_TRUE(reset.success);
    EXPECT_EQ(reset.applied_changes["previous_default_model"], nullptr);
    EXPECT_EQ(compact(reset.applied_changes["previous_fallback_models"]), "[]");
    EXPECT_EQ(reset.applied_changes["previous_memory_model"], nullptr);
    const Json defaults = gateway()["agents"]["defaults"];
    // Kimi-K2.5 is no provider model here: no key carries the alias, the default still names it.
    EXPECT_EQ(compact(defaults["models"]), "{}");
    EXPECT_EQ(defaults["memorySearch"]["remote"]["apiKey"], "");

    // Unchanged values are still reported as updated; without a usable backup repository the write reports failure.
    break_backup_repository(store_->backup_repo_dir());
    // The flags still report updates although the values are already the reset ones. success is
    // false and no backup reference is given once the repository is broken.
    reset = store_->force_rollback();
    EXPECT_FALSE(reset.success);
    EXPECT_EQ(reset.applied_changes["default_model_updated"], true);
    EXPECT_EQ(reset.backup_reference, std::nullopt);
}

}  // namespace
}  // namespace tc::testing
