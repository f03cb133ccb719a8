// The frame every writing operation runs in: reload, pre-update backup, edit, saves.
#include <future>
#include <thread>

#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// Each test starts from a gateway file holding {"a": 1} and a store made on top of it, whose
// history already holds one commit with the reason "startup".
class WriteFrameTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The file is written before make_store so that the store starts from these bytes.
        write_bytes(tarnwick_file(), R"({"a": 1})");
        store_ = make_store();
    }
    std::string repo() const { return store_->backup_repo_dir(); }
    // Takes the text between the first '(' and the first ')' of each commit subject, in
    // commit_subjects order, which the expectations below show as newest first; for example,
    // "Backup x (pre-update) t" yields "pre-update".
    std::vector<std::string> reasons() const {
        std::vector<std::string> result;
        for (const auto& subject : commit_subjects(repo())) {
            const auto open = subject.find('('), close = subject.find(')');
            result.push_back(subject.substr(open + 1, close - open - 1));
        }
        return result;
    }
    std::string head_reference() const {
        // Builds the same "path@commit" form the store hands out as backup_reference and
        // last_backup_path, here for the commit that HEAD names now.
        return store_->backup_file_path() + "@" + git_output(repo(), {"rev-parse", "HEAD"});
    }
    std::unique_ptr<TestStore> store_;
};

TEST_F(WriteFrameTest, WriteWithoutOutsideEditAddsOneCommit) {
    // Taken before the write: with no outside edit the frame adds no pre-update commit, so the
    // reference handed back is the startup commit, and the post-api-write commit then becomes
    // HEAD.
    const std::string before = head_reference();
    const auto result = store_->run_write_frame({}, [](WriteScope& scope) {
        const int previous = scope.gateway["a"].get<int>();
        scope.gateway["a"] = 2;
        return previous;
    });
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.backup_reference, before);
    // value carries whatever the edit returned, here the old value 1 read before setting 2.
    EXPECT_EQ(result.value, 1);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"post-api-write", "startup"}));
    EXPECT_EQ(store_->get_server_config().last_backup_path, head_reference());
    EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(R"({"a": 2})"));
}

TEST_F(WriteFrameTest, OutsideEditIsBackedUpBeforeTheWrite) {
    // A hand edit after the store started, which the frame must record as a pre-update commit
    // before its own change lands on top.
    write_bytes(tarnwick_file(), R"({"a": 1, "by_hand": true})");
    const auto result = store_->run_write_frame({}, [](WriteScope& scope) {
        // The edit starts from the file on disk.
        EXPECT_TRUE(scope.gateway.contains("by_hand"));
        EXPECT_TRUE(scope.pre_update_reference().has_value());
        scope.gateway["a"] = 2;
    });
    EXPECT_TRUE(result.success);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"post-api-write", "pre-update", "startup"}));
    // The operation hands back the reference of the state before its own change.
    EXPECT_EQ(result.backup_reference,
              store_->backup_file_path() + "@" + git_output(repo(), {"rev-parse", "HEAD~1"}));
    // The pre-update commit keeps the hand-edited bytes as they were.
    EXPECT_EQ(git_output(repo(), {"show", "HEAD~1:tarnwick.json"}), R"({"a": 1, "by_hand": true})");
}

TEST_F(WriteFrameTest, OutsideEditRightAfterAWriteIsReadEvenAtTheSameSize) {
    // The store keeps the tree of the bytes it wrote; any other bytes must be read again.
    ASSERT_TRUE(store_->run_write_frame({}, [](WriteScope& scope) { scope.gateway["a"] = 2; }).success);
    std::string text = read_bytes(tarnwick_file());
    const auto at = text.find('2');
    ASSERT_NE(at, std::string::npos);
    // Swapping one digit keeps the file the same length, so the change cannot be told from size
    // alone; the edit below must still see 7.
    text[at] = '7';
    write_bytes(tarnwick_file(), text);
    const auto result = store_->run_write_frame({}, [](WriteScope& scope) {
        EXPECT_EQ(scope.gateway["a"], 7);
        scope.gateway["b"] = true;
    });
    EXPECT_TRUE(result.success);
    EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(R"({"a": 7, "b": true})"));
}

TEST_F(WriteFrameTest, WriteThatChangesNothingAddsNoCommit) {
    const auto rewrite_same = [](WriteScope& scope) { scope.gateway["a"] = 1; };
    ASSERT_TRUE(store_->run_write_frame({}, rewrite_same).success);  // the file takes the store's layout
    // Counted after the first write, which may commit the reformatting; the second write then
    // finds the same bytes and must not commit.
    const auto commits = commit_subjects(repo()).size();
    const auto result = store_->run_write_frame({}, rewrite_same);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(commit_subjects(repo()).size(), commits);
}

TEST_F(WriteFrameTest, RejectedEditSavesNothing) {
    // Changing the file by hand first makes the frame take a pre-update commit before the edit
    // runs; that commit stays even though the edit is rejected.
    write_bytes(tarnwick_file(), R"({"a": 5})");
    const std::string on_disk = read_bytes(tarnwick_file());
    // Saving the settings is asked for and the edit changes the default model, yet the rejection
    // must leave both files as they are; the int result type leaves value empty.
    const auto result = store_->run_write_frame({.save_settings = true}, [](WriteScope& scope) -> int {
        scope.settings.default_model = "vorqa/never-saved";
        scope.reject("Default model cannot be in fallback models: vorqa/X");
    });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Default model cannot be in fallback models: vorqa/X");
    EXPECT_EQ(result.value, std::nullopt);
    EXPECT_TRUE(result.backup_reference.has_value());  // the pre-update backup still happened
    EXPECT_EQ(reasons(), (std::vector<std::string>{"pre-update", "startup"}));
    EXPECT_EQ(read_bytes(tarnwick_file()), on_disk);
    // The settings file does not hold the rejected model, nor any string, as default_model.
    EXPECT_FALSE(json_io::read_file(server_file()).at("default_model").is_string());
}

TEST_F(WriteFrameTest, RefusedOrFailingEditLeavesNothingBehind) {
    // Builds an edit that changes the gateway and the settings and calls save_settings() before
    // the given failure step, so the checks show that even an explicit save inside the edit is not
    // kept.
    const auto edit_then = [](auto fail) {
        return [fail](WriteScope& scope) {
            scope.gateway["a"] = 99;
            scope.gateway["added"] = true;
            scope.settings.default_model = "vorqa/never-saved";
            scope.save_settings();
            fail(scope);
        };
    };
    const std::string gateway_before = read_bytes(tarnwick_file());
    const std::string settings_before = read_bytes(server_file());
    const std::string head_before = head_reference();
    // Compares against what was on disk before any attempt; with no hand edit there is no
    // pre-update commit either, so the history stays at the startup commit alone.
    const auto check_unchanged = [&] {
        EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(R"({"a": 1})"));
        EXPECT_EQ(store_->get_default_model(), std::nullopt);
        EXPECT_EQ(store_->get_status().last_backup, head_before);
        EXPECT_EQ(read_bytes(tarnwick_file()), gateway_before);
        EXPECT_EQ(read_bytes(server_file()), settings_before);
        EXPECT_EQ(reasons(), std::vector<std::string>{"startup"});
        EXPECT_EQ(head_reference(), head_before);
    };

    {
        SCOPED_TRACE("rejected");
        const auto result = store_->run_write_frame({}, edit_then([](WriteScope& scope) { scope.reject("no"); }));
        EXPECT_EQ(result.error, "no");
        check_unchanged();
    }
    // Built once and run twice: once letting the exception leave run_write_frame, once with
    // capture_errors turning it into the error text.
    const auto throwing = edit_then([](WriteScope&) { throw std::runtime_error("disk on fire"); });
    {
        SCOPED_TRACE("throwing");
        EXPECT_THROW(store_->run_write_frame({}, throwing), std::runtime_error);
        check_unchanged();
    }
    {
        SCOPED_TRACE("throwing, captured");
        EXPECT_EQ(store_->run_write_frame({.capture_errors = true}, throwing).error, "disk on fire");
        check_unchanged();
    }
}

TEST_F(WriteFrameTest, ReadsDoNotWaitForAWriter) {
    std::promise<void> edit_running;
    std::promise<void> reads_done;
    // The writer parks inside the edit after setting a to 2, so the reads below overlap a write in
    // progress.
    std::thread writer([&] {
        store_->run_write_frame({}, [&](WriteScope& scope) {
            scope.gateway["a"] = 2;
            edit_running.set_value();
            // The writer holds the store lock until the reads are over (or, if they wait for it, 10 s).
            reads_done.get_future().wait_for(std::chrono::seconds(10));
        });
    });
    // Returns only once the edit is running; reads that waited for the writer would stall for the
    // 10 s and then see a = 2, failing the first check.
    edit_running.get_future().wait();
    // Answered from the last published state, not the edit in progress.
    EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(R"({"a": 1})"));
    EXPECT_EQ(store_->get_status().config_path, tarnwick_file().string());
    reads_done.set_value();
    // Once the writer ends, its edit is what reads return.
    writer.join();
    EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(R"({"a": 2})"));
}

TEST_F(WriteFrameTest, UnexpectedErrorsPropagateUnlessCaptured) {
    const auto failing = [](WriteScope& scope) { scope.gateway["a"].push_back(1); };  // a number is no array
    EXPECT_THROW(store_->run_write_frame({}, failing), Json::type_error);

    // With capture_errors the same failure comes back as a failed result carrying the exception's
    // text, is logged, and commits nothing.
    LogCapture logs;
    const auto result = store_->run_write_frame({.capture_errors = true}, failing);
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_NE(result.error->find("cannot use push_back()"), std::string::npos);
    EXPECT_TRUE(logs.contains("Configuration edit failed, nothing saved: "));
    EXPECT_EQ(reasons(), std::vector<std::string>{"startup"});

    // The lock was released: the store still answers.
    EXPECT_EQ(store_->get_tarnwick_config(), json_io::parse(R"({"a": 1})"));
}

TEST_F(WriteFrameTest, SavePlanFollowsTheEdit) {
    // Only the settings: the gateway file and its history stay as they are.
    const auto commits = commit_subjects(repo()).size();
    // The settings-only write must add no commit since save_gateway is off; the compact bytes
    // written here let the last check show the file was never rewritten.
    write_bytes(tarnwick_file(), R"({"a": 1})");
    const auto settings_only = store_->run_write_frame({.save_gateway = false}, [](WriteScope& scope) {
        scope.settings.fallback_models = {"vorqa/F"};
        scope.save_settings();
    });
    EXPECT_TRUE(settings_only.success);
    EXPECT_EQ(json_io::read_file(server_file())["fallback_models"], Json::array({"vorqa/F"}));
    EXPECT_EQ(commit_subjects(repo()).size(), commits);

    // Nothing to change after all.
    const auto unchanged = store_->run_write_frame({}, [](WriteScope& scope) {
        // The file has no "channels" key, so keep_gateway_file is called and the frame leaves the
        // gateway file byte for byte.
        if (!scope.gateway.contains("channels")) scope.keep_gateway_file();
        return false;
    });
    EXPECT_TRUE(unchanged.success);
    EXPECT_EQ(unchanged.value, false);
    EXPECT_EQ(read_bytes(tarnwick_file()), R"({"a": 1})");
}

TEST_F(WriteFrameTest, PreUpdateBackupCanBeLeftToTheCaller) {
    write_bytes(tarnwick_file(), R"({"a": 1, "by_hand": true})");
    // With pre_update_backup off the hand edit gets no commit of its own: only post-api-write
    // follows startup, and no backup reference is handed back.
    const auto result = store_->run_write_frame({.pre_update_backup = false},
                                                [](WriteScope& scope) { scope.gateway["a"] = 9; });
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.backup_reference, std::nullopt);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"post-api-write", "startup"}));
}

TEST_F(WriteFrameTest, WithoutAUsableBackupTheFileIsWrittenButTheWriteFails) {
    // Both files are still written when the backup repository cannot be used, but the result
    // reports failure with no backup reference, keeps the edit's value and logs why.
    break_backup_repository(store_->backup_repo_dir());
    LogCapture logs;
    const auto result = store_->run_write_frame({.save_settings = true}, [](WriteScope& scope) {
        scope.gateway["a"] = 7;
        scope.settings.default_model = "vorqa/M";
        return std::string("done");
    });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.backup_reference, std::nullopt);
    EXPECT_EQ(result.value, "done");
    EXPECT_EQ(json_io::read_file(tarnwick_file()), json_io::parse(R"({"a": 7})"));
    EXPECT_EQ(json_io::read_file(server_file())["default_model"], "vorqa/M");
    EXPECT_TRUE(logs.contains("Failed to initialize config backup git repo: "));
}

TEST_F(WriteFrameTest, ConcurrentWritesAndChecksDoNotInterleave) {
    // Each writer increments under the frame; a lost update would show as a smaller count.
    std::vector<std::thread> threads;
    // Two threads each run two incrementing writes: four increments take a from 1 to 5.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 2; ++i) {
                store_->run_write_frame({}, [](WriteScope& scope) { scope.gateway["a"] = scope.gateway["a"].get<int>() + 1; });
                // Each scheduled check finds the file equal to its last commit and adds none;
                // otherwise the count below would exceed five.
                store_->sync_backup_with_git(BackupReason::scheduled_check, false);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(json_io::read_file(tarnwick_file())["a"], 5);
    EXPECT_EQ(commit_subjects(repo()).size(), 5u);  // start-up plus one post-write commit per write
}

}  // namespace
}  // namespace tc::testing
