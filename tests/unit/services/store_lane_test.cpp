// The store's lane: once started, its lock-taking operations run there and nowhere else, the
// awaited forms hand back the synchronous forms' named results and refusals, and an edit reads
// its own scope, never the published state.
#include <functional>
#include <thread>

#include "async/event_loop.hpp"
#include "services/config_manager/restore_history.hpp"
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

const char* const kFeishu = R"({"appId": "a", "appSecret": "feishu-secret"})";

class StoreLaneTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_bytes(tarnwick_file(), R"({"channels": {"telegram": {"botToken": "1:t"}}})");
    }
    // Runs `body` as a task on `loop` until it ends; its failures are the test's.
    void run_on(async::EventLoop& loop, std::function<async::Task<void>()> body) {
        bool finished = false;
        loop.spawn(body(), [&finished](std::exception_ptr error, std::optional<std::monostate>) {
            if (error) ADD_FAILURE() << "the task threw";
            finished = true;
        });
        loop.run();
        EXPECT_TRUE(finished);
    }
};

TEST_F(StoreLaneTest, LockTakingOperationsAreRefusedOffTheLane) {
    async::EventLoop loop(2);
    auto store = make_store();
    store->start_lane(loop);
    const Json before = store->get_tarnwick_config();
    const std::size_t commits = commit_subjects(store->backup_repo_dir()).size();
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"channel set", [&] { store->set_channel_config("feishu", json_io::parse(kFeishu)); }},
        {"jsonpath set", [&] { store->jsonpath_set("$.x", 1); }},
        {"write frame", [&] { store->run_write_frame({}, [](WriteScope& scope) { scope.gateway["x"] = 1; }); }},
        {"backup", [&] { store->create_backup(); }},
        {"sync", [&] { store->sync_backup_with_git(BackupReason::manual, true); }},
        {"commit list", [&] { store->get_commit_list(); }},
        {"history page", [&] { read_commit_history_page(*store, 1, 10); }},
        {"restore", [&] { store->restore_to_previous(); }},
    };
    auto on_loop = [&]() -> async::Task<void> {
        for (const auto& [name, call] : cases) EXPECT_THROW(call(), StoreMisuse) << name << " on the loop";
        co_return;
    };
    run_on(loop, on_loop);
    // The test's own thread is no lane either.
    for (const auto& [name, call] : cases) EXPECT_THROW(call(), StoreMisuse) << name << " on another thread";
    EXPECT_EQ(store->get_tarnwick_config(), before);
    EXPECT_EQ(commit_subjects(store->backup_repo_dir()).size(), commits);
    EXPECT_THROW(store->start_lane(loop), StoreMisuse);
}

TEST_F(StoreLaneTest, AwaitedOperationsRunOnTheLaneWithNamedResults) {
    async::EventLoop loop(2);
    auto store = make_store();
    store->start_lane(loop);
    const std::thread::id loop_thread = std::this_thread::get_id();  // run() runs the loop here
    // Arguments are named: a temporary inside a co_await expression is not safe with g++ 12.
    auto body = [&]() -> async::Task<void> {
        const std::string feishu = "feishu", telegram = "telegram";
        const Json settings = json_io::parse(kFeishu);
        const ChannelWrite written = co_await store->save_channel(feishu, settings);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop
        EXPECT_TRUE(written.success);
        EXPECT_TRUE(written.backup_reference.has_value());

        const ChannelRemoval removed = co_await store->remove_channel(telegram);
        EXPECT_TRUE(removed.success);
        EXPECT_TRUE(removed.deleted);
        const ChannelRemoval absent = co_await store->remove_channel(telegram);
        EXPECT_TRUE(absent.success);
        EXPECT_FALSE(absent.deleted);

        const std::string app_id = "$.channels.feishu.appId", missing = "$.missing.member";
        const Json value = "v";
        const JsonPathWrite set = co_await store->set_at_jsonpath(app_id, value, true);
        EXPECT_TRUE(set.success);
        EXPECT_EQ(set.previous_value, "a");
        // A refusal comes through the await as the synchronous form throws it.
        const Json other = 1;
        EXPECT_THROW(co_await store->set_at_jsonpath(missing, other, false), StoreRefusal);

        const CommitHistoryPage page = co_await store->commit_history_page(1, 10);
        EXPECT_EQ(page.listed.total, static_cast<std::int64_t>(commit_subjects(store->backup_repo_dir()).size()));
        const RestoreOutcome restored = co_await store->restore_previous();
        EXPECT_TRUE(restored.success) << restored.error.value_or("");
    };
    run_on(loop, body);
    // The restore brought back the file as it was before the JSONPath set.
    EXPECT_EQ(store->get_tarnwick_config()["channels"]["feishu"]["appId"], "a");
    EXPECT_FALSE(store->get_tarnwick_config()["channels"].contains("telegram"));
}

TEST_F(StoreLaneTest, AwaitingBeforeTheLaneStartsIsRefused) {
    async::EventLoop loop(2);
    auto store = make_store();
    auto body = [&]() -> async::Task<void> {
        EXPECT_THROW(co_await store->check_backup(), StoreMisuse);
    };
    run_on(loop, body);
}

// Two awaited writes in a row: the second decides on what the first wrote.
TEST_F(StoreLaneTest, SecondWriteSeesTheFirst) {
    async::EventLoop loop(2);
    auto store = make_store();
    store->start_lane(loop);
    auto body = [&]() -> async::Task<void> {
        const std::string first = "A";
        EXPECT_TRUE((co_await store->change_default_model(first)).success);
        const std::vector<std::string> fallbacks{"A"};
        EXPECT_THROW(co_await store->change_fallback_models(fallbacks), ModelConflict);
        const std::string second = "B";
        const ModelChange change = co_await store->change_default_model(second);
        EXPECT_EQ(change.previous_model, "vorqa/A");
    };
    run_on(loop, body);
    EXPECT_EQ(store->get_default_model(), "vorqa/B");
}

class EditScopeTest : public StoreTest {};

// The published state is what the frame reloaded; the scope is what the edit has made of it.
TEST_F(EditScopeTest, ScopeReadsSeeTheEditsOwnChanges) {
    write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"model": {"primary": "vorqa/Old"},
        "memorySearch": {"model": "old-embedding"}}}, "models": {"providers": {"vorqa": {"apiKey": "sk-old-key"}}}})");
    auto store = make_store();
    const auto result = store->run_write_frame({.save_settings = true}, [](WriteScope& scope) {
        Json read = Json::array();
        read.push_back(*scope.default_model());
        scope.gateway["agents"]["defaults"]["model"]["primary"] = "vorqa/FromFile";
        read.push_back(*scope.default_model());
        scope.settings.default_model = "vorqa/New";  // the settings' choice comes first
        read.push_back(*scope.default_model());
        scope.settings.api_key = "sk-new-key";
        read.push_back(*scope.api_key());
        scope.gateway["agents"]["defaults"]["memorySearch"]["model"] = "new-embedding";
        read.push_back(*scope.memory_search_model());
        return read;
    });
    ASSERT_TRUE(result.success);
    EXPECT_EQ(*result.value,
              json_io::parse(R"(["vorqa/Old", "vorqa/FromFile", "vorqa/New", "sk-new-key", "new-embedding"])"));
    EXPECT_EQ(store->get_default_model(), "vorqa/New");
}

TEST_F(EditScopeTest, GettersAreRefusedInsideAnEdit) {
    write_bytes(tarnwick_file(), R"({"a": 1})");
    auto store = make_store();
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"default model", [&] { store->get_default_model(); }},
        {"api key", [&] { store->get_api_key(); }},
        {"configuration", [&] { store->get_tarnwick_config(); }},
        {"snapshot", [&] { store->snapshot(); }},
    };
    for (const auto& [name, read] : reads) {
        // Even a frame that reports its edit's errors lets this one through: it is a fault of the code.
        const WriteOptions options{.capture_errors = true};
        EXPECT_THROW(store->run_write_frame(options,
                                            [&](WriteScope& scope) {
                                                scope.gateway["a"] = 2;
                                                read();
                                            }),
                     StoreMisuse)
            << name;
        EXPECT_EQ(store->get_tarnwick_config(), json_io::parse(R"({"a": 1})")) << name;
    }
    EXPECT_EQ(read_bytes(tarnwick_file()), R"({"a": 1})");
}

}  // namespace
}  // namespace tc::testing
