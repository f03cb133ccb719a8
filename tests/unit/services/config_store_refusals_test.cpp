// Writes never make the gateway file worse: a file the store cannot read is not replaced by the
// few members a write knows, a result larger than the store reads is not written, and a channel
// entry is checked as merged with the file reloaded for the write.
#include "services/config_manager/store_refusal.hpp"
#include "store_test_support.hpp"
#include "utils/vorqa_models.hpp"

namespace tc::testing {
namespace {

// A small cap, given through StoreConstants::max_tarnwick_config_bytes, so an oversized file needs
// only about 4 KiB of content.
constexpr std::size_t kSmallLimit = 4096;
// A valid file with a nested member that no write touches and a stored telegram token, so the
// tests can see that neither is lost.
constexpr const char* kGood = R"({"keep": {"every": "member"}, "channels": {"telegram": {"botToken": "111:stored"}}})";

class RefusalTest : public StoreTest {
protected:
    // Copies the default constants and lowers only the size limit; each call builds a separate
    // store from them.
    std::unique_ptr<TestStore> make_limited_store(std::size_t limit) {
        StoreConstants values = constants();
        values.max_tarnwick_config_bytes = limit;
        return std::make_unique<TestStore>(std::move(values));
    }
    std::string repo() const { return constants().default_backup_repo_dir; }
    // Counts commits in the default backup repo; a refused write must leave this number as it was.
    std::size_t commits() const { return commit_subjects(repo()).size(); }
};

struct Unreadable {
    const char* name;
    std::string content;
    std::string reason;  // what the refusal says in its parentheses
};

class UnreadableFileTest : public RefusalTest, public ::testing::WithParamInterface<Unreadable> {};

// Starts from a good file with a backup commit, breaks the file by hand, and checks that each of
// eleven different writes is refused as a conflict while the file, the settings and the history
// stay untouched.
TEST_P(UnreadableFileTest, EveryWriteRefusesAndARestoreRepairs) {
    write_bytes(tarnwick_file(), kGood);
    auto store = make_limited_store(kSmallLimit);
    // Taken right after construction; this commit holds kGood, since restoring it later gives back
    // exactly those bytes.
    const std::string good_commit = git_output(repo(), {"rev-parse", "HEAD"});
    write_bytes(server_file(), R"({"api_key": "sk-before", "default_model": "vorqa/A"})");
    // An empty frame with save_settings makes the store write the settings itself, so later
    // comparisons are against the store's own output.
    ASSERT_TRUE(store->run_write_frame({.save_settings = true}, [](WriteScope&) {}).success);

    // Broken by hand (or by another program) after the last write.
    write_bytes(tarnwick_file(), GetParam().content);
    const std::string broken = read_bytes(tarnwick_file());
    const std::string settings = read_bytes(server_file());
    const std::size_t history = commits();
    // For the Array case, for example, this is "tarnwick.json cannot be read (not a JSON object);
    // fix it or restore a version first".
    const std::string expected =
        "tarnwick.json cannot be read (" + GetParam().reason + "); fix it or restore a version first";

    struct Write {
        const char* name;
        std::function<void()> run;
    };
    const Write writes[] = {
        {"frame", [&] { store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["x"] = 1; }); }},
        {"channel", [&] { store->set_channel_config("feishu", json_io::parse(R"({"appId": "a", "appSecret": "s"})")); }},
        {"channel delete", [&] { store->delete_channel_config("telegram"); }},
        {"default model", [&] { store->set_default_model("Kimi-K2.5"); }},
        {"fallbacks", [&] { store->set_fallback_models({"GLM-4"}); }},
        {"memory search", [&] { store->set_memory_search_model("Qwen3-VL-Embedding-8B"); }},
        {"jsonpath", [&] { store->jsonpath_set("$.keep.every", Json("changed")); }},
        {"api key", [&] { store->update_api_key("sk-never-written"); }},
        {"force rollback", [&] { store->force_rollback(); }},
        {"provider models", [&] { store->update_provider_models({ModelDetail{.id = "GLM-4"}}, "k"); }},
        {"refresh backup", [&] { store->create_backup(); }},
    };
    // Every write runs against the same broken file, and since none may change anything, the order
    // of the list does not affect the expected result.
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        const auto refusal = refusal_of(write.run);
        ASSERT_TRUE(refusal.has_value());
        // conflict is the kind for a file the store cannot read, as opposed to too_large and
        // invalid_request in the other tests.
        EXPECT_EQ(refusal->kind(), RefusalKind::conflict);
        EXPECT_EQ(std::string(refusal->what()), expected);
        EXPECT_EQ(read_bytes(tarnwick_file()), broken);
        EXPECT_EQ(read_bytes(server_file()), settings);
        EXPECT_EQ(commits(), history);
    }
    // No write got far enough to create the agents directory under .tarnwick.
    EXPECT_FALSE(fs::exists(home_ / ".tarnwick" / "agents"));

    // Restoring a version is how the file is repaired; writes work again afterwards.
    ASSERT_TRUE(store->restore_to_commit(good_commit).success);
    EXPECT_EQ(read_bytes(tarnwick_file()), kGood);
    // After the repair a channel write merges into the restored file: keep and the telegram token
    // survive next to the new feishu entry.
    ASSERT_TRUE(store->set_channel_config("feishu", json_io::parse(R"({"appId": "a", "appSecret": "s"})")).success);
    const Json written = json_io::read_file(tarnwick_file());
    EXPECT_EQ(written["keep"], json_io::parse(R"({"every": "member"})"));
    EXPECT_EQ(written["channels"]["telegram"]["botToken"], "111:stored");
    EXPECT_EQ(written["channels"]["feishu"]["appId"], "a");
}

// Five ways a file can be unreadable: a parse error, a UTF-8 byte-order mark, a top-level array, a
// top-level string, and a size over the limit. The last is 9 + 4096 + 2 = 4107 bytes, above 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableFileTest,
    ::testing::Values(
        Unreadable{"InvalidJson", R"({"keep": )",
                   "invalid JSON: parse error at line 1, column 10: syntax error while parsing value - unexpected end "
                   "of input; expected '[', '{', or a literal"},
        Unreadable{"ByteOrderMark", "\xEF\xBB\xBF{}", "invalid JSON: unexpected UTF-8 byte-order mark at the start"},
        Unreadable{"Array", R"([{"keep": 1}])", "not a JSON object"},
        Unreadable{"Text", R"("just a text")", "not a JSON object"},
        Unreadable{"OverTheLimit", R"({"big": ")" + std::string(kSmallLimit, 'x') + R"("})",
                   "larger than 4096 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the four repairs gets a new fixture (TearDown then SetUp) so it starts from the same
// state: v1 loaded at start, v2 written by a frame, and then a file broken by hand.
TEST_F(RefusalTest, RestoresAndRollbacksRepairAnUnreadableFile) {
    struct Repair {
        const char* name;
        std::function<bool(TestStore&)> run;
    };
    const Repair repairs[] = {
        {"restore to previous", [](TestStore& store) { return store.restore_to_previous().success; }},
        {"smart restore", [](TestStore& store) { return store.smart_restore_to_previous().success; }},
        {"git rollback", [](TestStore& store) { return store.rollback_from_server_config().success; }},
        {"jsonpath rollback", [](TestStore& store) { return store.jsonpath_rollback().success; }},
    };
    for (const Repair& repair : repairs) {
        SCOPED_TRACE(repair.name);
        TearDown();
        SetUp();
        write_bytes(tarnwick_file(), R"({"v": 1})");
        auto store = make_store();
        ASSERT_TRUE(store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["v"] = 2; }).success);
        write_bytes(tarnwick_file(), "{broken");
        // Confirms the store treats the file as unreadable before the repair is tried.
        ASSERT_TRUE(refusal_of([&] { store->run_write_frame({}, [](WriteScope&) {}); }).has_value());

        ASSERT_TRUE(repair.run(*store));
        const Json repaired = json_io::read_file(tarnwick_file());
        // The test does not fix which of the two versions each repair chooses; it needs only a
        // readable result that lets writes work again.
        EXPECT_TRUE(repaired == json_io::parse(R"({"v": 1})") || repaired == json_io::parse(R"({"v": 2})"))
            << repaired.dump();
        EXPECT_TRUE(store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["after"] = true; }).success);
        EXPECT_EQ(json_io::read_file(tarnwick_file())["after"], true);
    }
}

// A refused file differs from a missing one: "[1]" is refused, but once the file is deleted the
// next write creates a new file from the frame alone.
TEST_F(RefusalTest, MissingFileIsNotUnreadable) {
    write_bytes(tarnwick_file(), "[1]");
    auto store = make_store();
    ASSERT_TRUE(refusal_of([&] { store->run_write_frame({}, [](WriteScope&) {}); }).has_value());
    // Gone rather than broken: nothing is lost by writing a new file.
    fs::remove(tarnwick_file());
    ASSERT_TRUE(store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["new"] = 1; }).success);
    // The expected bytes show the store's layout: two-space indentation and no trailing newline.
    EXPECT_EQ(read_bytes(tarnwick_file()), "{\n  \"new\": 1\n}");
}

// The size limit is applied to what a write would produce, not only to what is read.
TEST_F(RefusalTest, ResultLargerThanTheStoreReadsIsNotWritten) {
    write_bytes(tarnwick_file(), kGood);
    auto store = make_limited_store(kSmallLimit);
    const std::string before = read_bytes(tarnwick_file());
    const std::string settings = read_bytes(server_file());
    const Json in_memory = store->get_tarnwick_config();
    const std::size_t history = commits();

    // Serialised with the member line, the quotes and the braces: exactly `size` bytes of file.
    const auto padded_to = [&](std::size_t size) {
        Json document = json_io::parse(kGood);
        document["pad"] = "";
        const std::size_t base = json_io::dump(document).size();
        document["pad"] = std::string(size - base, 'p');
        return document;
    };
    const auto grow_to = [&](std::size_t size) {
        // The same frame also changes a setting, so a refusal has to drop the settings change
        // along with the gateway change.
        return store->run_write_frame({.save_settings = true}, [&, size](WriteScope& scope) {
            scope.gateway = padded_to(size);
            scope.settings.default_model = "vorqa/never-saved";
        });
    };

    // kSmallLimit + 1 is 4097 bytes, one over the limit.
    const auto refusal = refusal_of([&] { grow_to(kSmallLimit + 1); });
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->kind(), RefusalKind::too_large);
    EXPECT_EQ(std::string(refusal->what()),
              "The configuration would be larger than 4096 bytes, the most the console reads; nothing was written");
    EXPECT_EQ(read_bytes(tarnwick_file()), before);
    EXPECT_EQ(read_bytes(server_file()), settings);
    // Memory is unchanged as well: the config still equals the one loaded at start, and the
    // default model is still unset.
    EXPECT_EQ(store->get_tarnwick_config(), in_memory);
    EXPECT_EQ(store->get_default_model(), std::nullopt);
    EXPECT_EQ(commits(), history);

    // A catalogue too long for the file is refused the same way.
    std::vector<ModelDetail> catalogue;
    // One hundred entries make a catalogue too long for 4096 bytes, and update_provider_models
    // must give the same too_large refusal.
    for (int i = 0; i < 100; ++i) catalogue.push_back(ModelDetail{.id = "model-" + std::to_string(i)});
    const auto too_many = refusal_of([&] { store->update_provider_models(catalogue, "k"); });
    ASSERT_TRUE(too_many.has_value());
    EXPECT_EQ(too_many->kind(), RefusalKind::too_large);
    EXPECT_EQ(read_bytes(tarnwick_file()), before);

    // Exactly at the limit is written, and reads back.
    ASSERT_TRUE(grow_to(kSmallLimit).success);
    EXPECT_EQ(fs::file_size(tarnwick_file()), kSmallLimit);
    auto reloaded = make_limited_store(kSmallLimit);
    EXPECT_EQ(reloaded->get_tarnwick_config(), padded_to(kSmallLimit));
}

class ChannelRecheckTest : public RefusalTest {
protected:
    // Each case starts from a store that loaded a file with a telegram token. The cases then edit
    // the file by hand without reloading, so store_'s memory is out of date.
    void SetUp() override {
        RefusalTest::SetUp();
        write_bytes(tarnwick_file(), R"({"channels": {"telegram": {"botToken": "111:stored"}}})");
        store_ = make_store();
    }
    std::unique_ptr<TestStore> store_;
};

// set_channel_config must check the entry as merged with the file reloaded for the write, not with
// the out-of-date copy in memory. An invalid merge is refused as invalid_request and the
// hand-edited bytes stay, while a merge that the hand edit makes valid goes through.
TEST_F(ChannelRecheckTest, EntryIsCheckedAsMergedWithTheReloadedFile) {
    struct Case {
        const char* name;
        const char* platform;
        const char* by_hand;  // the file as edited since the last load
        const char* request;
        const char* report;   // null: the write goes through
    };
    const Case cases[] = {
        // The in-memory entry has the token the request leaves as it is; the file no longer does.
        {"token removed by hand", "telegram", R"({"channels": {"telegram": {}}})", R"({"botToken": ""})",
         "Invalid configuration: 1 validation error for TelegramChannelConfig: botToken: "},
        {"member broken by hand", "telegram", R"({"channels": {"telegram": {"botToken": "1", "dmPolicy": "nobody"}}})",
         R"({"enabled": false})", "Invalid configuration: 1 validation error for TelegramChannelConfig: dmPolicy: "},
        // And the other way: the token added by hand makes the same request valid.
        {"token added by hand", "feishu", R"({"channels": {"feishu": {"appId": "a", "appSecret": "by-hand"}}})",
         R"({"appSecret": ""})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(tarnwick_file(), c.by_hand);
        const std::string platform = c.platform;
        if (c.report == nullptr) {
            // The empty appSecret in the request leaves the hand-written secret in place, so
            // "by-hand" is what the file holds afterwards.
            ASSERT_TRUE(store_->set_channel_config(platform, json_io::parse(c.request)).success);
            EXPECT_EQ(json_io::read_file(tarnwick_file())["channels"]["feishu"]["appSecret"], "by-hand");
            continue;
        }
        const auto refusal = refusal_of([&] { store_->set_channel_config(platform, json_io::parse(c.request)); });
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->kind(), RefusalKind::invalid_request);
        // rfind(report, 0) == 0 is true only when the message starts with report; whatever follows
        // the field name is not compared.
        EXPECT_EQ(std::string(refusal->what()).rfind(c.report, 0), 0u) << refusal->what();
        EXPECT_EQ(read_bytes(tarnwick_file()), c.by_hand);
    }
}

}  // namespace
}  // namespace tc::testing
