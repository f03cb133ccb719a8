// JSONPath editing: path creation by its scanning rules, queries from memory, and writes
// through the store's frame.
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

TEST(EnsureJsonpathExists, ScanningAndWalkingTable) {
    struct Case {
        const char* name;
        const char* document;
        const char* expression;
        const char* expected;
    };
    const Case cases[] = {
        {"names, the last never created", R"({})", "$.a.b.c", R"({"a":{"b":{}}})"},
        {"existing members are entered", R"({"a":{"x":1}})", "$.a.b.c", R"({"a":{"x":1,"b":{}}})"},
        {"one segment does nothing", R"({})", "$.a", R"({})"},
        {"no segment does nothing", R"({})", "$", R"({})"},
        {"index pads with empty objects", R"({"list":[1]})", "$.list[2].x", R"({"list":[1,{},{}]})"},
        {"padding ends at the index", R"({"list":[]})", "$.list[0].x.y", R"({"list":[{"x":{}}]})"},
        {"a missing member is an object, the index skipped", R"({})", "$.a[0].b", R"({"a":{}})"},
        {"name on an array is skipped", R"({"a":[]})", "$.a.b.c", R"({"a":[]})"},
        {"entered whatever the value, then skipped", R"({"a":5})", "$.a.b.c", R"({"a":5})"},
        {"digits after a dot are a name", R"({})", "$.a.0.b", R"({"a":{"0":{}}})"},
        {"descendant: only the last segment", R"({})", "$..x", R"({})"},
        {"descendant before names", R"({})", "$..a.b", R"({"a":{}})"},
        {"a name ends at a non-word character", R"({})", "$.a-b.c.d", R"({"a":{"c":{}}})"},
        {"quoted names and wildcards are passed over", R"({})", "$['q'].a.*.b", R"({"a":{}})"},
        {"brackets without only digits are passed over", R"({"a":[{}]})", "$.a[-1][0].b[x].c", R"({"a":[{"b":{}}]})"},
        {"Unicode letters and digits are word characters", R"({})", "$.größe_٣.b", R"({"größe_٣":{}})"},
    };
    for (const auto& c : cases) {
        Json document = json_io::parse(c.document);
        ConfigManager::ensure_jsonpath_exists(document, c.expression);
        EXPECT_EQ(json_io::dump(document, -1), c.expected) << c.name;
    }
}

TEST(EnsureJsonpathExists, RefusesHostileSizes) {
    Json document = json_io::parse(R"({"a": []})");
    EXPECT_THROW(ConfigManager::ensure_jsonpath_exists(document, "$.a[99999999999].b"), std::length_error);
    EXPECT_THROW(ConfigManager::ensure_jsonpath_exists(document, "$.a[10001].b"), std::length_error);
    std::string deep = "$";
    for (int i = 0; i < 600; ++i) deep += ".n";
    EXPECT_THROW(ConfigManager::ensure_jsonpath_exists(document, deep), std::length_error);
    EXPECT_EQ(json_io::dump(document, -1), R"({"a":[]})");
}

class JsonPathStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"model": {"primary": "vorqa/A"}}},
            "list": [{"x": 1}], "models": {"m1": {"n": 1}, "m2": {"n": 2}}})");
        store_ = make_store();
    }
    Json on_disk() const { return json_io::parse(read_bytes(tarnwick_file())); }
    std::size_t commits() const { return commit_subjects(store_->backup_repo_dir()).size(); }
    std::unique_ptr<TestStore> store_;
};

TEST_F(JsonPathStoreTest, QueriesAnswerFromMemory) {
    EXPECT_EQ(store_->jsonpath_get("$.models.*.n"), std::make_pair(std::vector<Json>{1, 2}, true));
    EXPECT_EQ(store_->jsonpath_get("$.channels"), std::make_pair(std::vector<Json>{}, false));
    EXPECT_EQ(store_->jsonpath_get("$[?"), std::make_pair(std::vector<Json>{}, false));
    write_bytes(tarnwick_file(), R"({"outside": 1})");
    EXPECT_FALSE(store_->jsonpath_get("$.outside").second);
}

TEST_F(JsonPathStoreTest, SetReportsThePreviousValueAndCommits) {
    const auto before = commits();
    auto [saved, backup, previous] = store_->jsonpath_set("$.agents.defaults.model.primary", "vorqa/B");
    EXPECT_TRUE(saved);
    EXPECT_TRUE(backup.has_value());
    EXPECT_EQ(previous, "vorqa/A");
    EXPECT_EQ(on_disk()["agents"]["defaults"]["model"]["primary"], "vorqa/B");
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(store_->jsonpath_get("$.agents.defaults.model.primary").first, std::vector<Json>{"vorqa/B"});

    // Writing the same value again rewrites an identical file: success, no commit.
    EXPECT_TRUE(std::get<0>(store_->jsonpath_set("$.agents.defaults.model.primary", "vorqa/B")));
    EXPECT_EQ(commits(), before + 1);
}

TEST_F(JsonPathStoreTest, SetCreatesPathsOnlyWhenAsked) {
    EXPECT_TRUE(std::get<0>(store_->jsonpath_set("$.a.b.c", Json::parse(R"({"deep": true})"), false)));
    EXPECT_FALSE(on_disk().contains("a"));  // nothing matched, nothing created, still a success

    auto [saved, backup, previous] = store_->jsonpath_set("$.a.b.c", Json::parse(R"({"deep": true})"));
    EXPECT_TRUE(saved);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(on_disk()["a"], Json::parse(R"({"b": {"c": {"deep": true}}})"));

    ASSERT_TRUE(std::get<0>(store_->jsonpath_set("$.list[2].x", 7)));
    EXPECT_EQ(on_disk()["list"], Json::parse(R"([{"x": 1}, {}, {"x": 7}])"));
}

TEST_F(JsonPathStoreTest, SetWritesEveryMatchAndReportsTheFirst) {
    auto [saved, backup, previous] = store_->jsonpath_set("$.models.*.n", 0);
    EXPECT_TRUE(saved);
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(on_disk()["models"], Json::parse(R"({"m1": {"n": 0}, "m2": {"n": 0}})"));
}

TEST_F(JsonPathStoreTest, RefusedSetsLeaveFileAndMemoryAlone) {
    write_bytes(tarnwick_file(), R"({"by_hand": 1})");  // the pre-update backup still runs
    const std::string file = read_bytes(tarnwick_file());
    std::string too_deep = "[]";
    for (int i = 0; i < 510; ++i) too_deep = "[" + too_deep + "]";
    for (const auto& [expression, value] : std::vector<std::pair<std::string, Json>>{
             {"$[?", 1}, {"$.x.y[50000].z", 1}, {"$.a.b", json_io::parse(too_deep)}}) {
        const auto before = commits();
        auto [saved, backup, previous] = store_->jsonpath_set(expression, value);
        EXPECT_FALSE(saved) << expression;
        EXPECT_TRUE(backup.has_value()) << expression;
        EXPECT_EQ(previous, nullptr);
        EXPECT_EQ(read_bytes(tarnwick_file()), file) << expression;
        EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(file));
        EXPECT_LE(commits(), before + 1);
    }
    EXPECT_NE(commit_subjects(store_->backup_repo_dir())[0].find("(pre-update)"), std::string::npos);
}

TEST_F(JsonPathStoreTest, SecretsSetByPathNeverReachTheLog) {
    LogCapture log;
    ASSERT_TRUE(std::get<0>(store_->jsonpath_set("$.channels.telegram.botToken", "999:jsonpath-token")));
    ASSERT_TRUE(std::get<0>(store_->jsonpath_set("$.models.providers.vorqa.apiKey", "sk-path-key")));
    std::get<0>(store_->jsonpath_set("$[?@ == 'sk-path-key'", 1));  // malformed: its error is logged
    log::get("test")->info("999:jsonpath-token sk-path-key");
    EXPECT_FALSE(log.contains("999:jsonpath-token"));
    EXPECT_FALSE(log.contains("sk-path-key"));
}

}  // namespace
}  // namespace tc::testing
