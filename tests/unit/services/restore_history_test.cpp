// The commit list with what each commit changed and which one holds the live content: a real
// history, a restore, and commits whose file cannot be compared.
#include <gmock/gmock.h>

#include "services/config_manager/restore_history.hpp"
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// Fixture that can put commits straight into the backup repository with git, and can flatten one
// history page into rows of plain strings for comparison.
class RestoreHistoryTest : public StoreTest {
protected:
    // This is the default backup directory from constants(), which StoreTest keeps inside each
    // test's own home, so every git call here touches only that test's repository.
    std::string repo() const { return constants().default_backup_repo_dir; }

    // A commit made outside the store, with this content as tarnwick.json (or none).
    void commit_raw(const std::optional<std::string>& content, const std::string& subject) {
        const fs::path copy = fs::path(repo()) / "tarnwick.json";
        // With content, the file is written and staged. Without content, git rm deletes the file
        // and stages the removal, so the next commit holds no tarnwick.json at all.
        if (content) {
            write_bytes(copy, *content);
            run_process({"git", "-C", repo(), "add", "tarnwick.json"});
        } else {
            run_process({"git", "-C", repo(), "rm", "-q", "tarnwick.json"});
        }
        // --allow-empty lets the commit succeed even when nothing changed, so each call adds one
        // commit with the given subject.
        run_process({"git", "-C", repo(), "commit", "-q", "--allow-empty", "-m", subject});
    }

    // One commit as the tests compare it: its message, each changed member as text, the comparison
    // error if any, and whether the commit's file is the live content.
    struct Row {
        std::string message;
        std::vector<std::string> paths;  // "path change[ secret]"
        std::optional<std::string> error;
        bool is_live = false;
    };

    // The two EXPECTs check that the summaries and file entries line up with the listed commits,
    // because the loop reads all three with the same index i.
    std::vector<Row> rows(ConfigManager& store, std::int64_t page = 1, std::int64_t page_size = 10) {
        const CommitHistoryPage read = read_commit_history_page(store, page, page_size);
        const std::vector<ChangeSummary> summaries = summarize_commit_history_page(read);
        EXPECT_EQ(summaries.size(), read.listed.commits.size());
        EXPECT_EQ(read.files.size(), read.listed.commits.size());
        std::vector<Row> result;
        for (std::size_t i = 0; i < summaries.size(); ++i) {
            Row row{read.listed.commits[i].message, {}, summaries[i].error, read.files[i].is_live};
            for (const ChangedMember& m : summaries[i].members) {
                // For example, a changed secret member renders as "channels.telegram.botToken
                // changed secret".
                row.paths.push_back(m.path + " " + std::string(member_change_text(m.change)) + (m.secret ? " secret" : ""));
            }
            result.push_back(std::move(row));
        }
        return result;
    }
};

// The startup commit plus two syncs give three commits, listed newest first. The oldest has no
// earlier file, so all of its members show as added.
TEST_F(RestoreHistoryTest, EachCommitSaysWhatItChangedAndTheLiveOneIsMarked) {
    write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"model": {"primary": "vorqa/A"}}}, "channels": {"telegram": {"botToken": "tok-1"}}})");
    auto store = make_store();  // the "startup" commit
    write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"model": {"primary": "vorqa/B"}}}, "channels": {"telegram": {"botToken": "tok-1"}}})");
    store->sync_backup_with_git(BackupReason::manual, true);
    write_bytes(tarnwick_file(), R"({"agents": {"defaults": {"model": {"primary": "vorqa/B"}}}, "channels": {"telegram": {"botToken": "tok-2"}}})");
    store->sync_backup_with_git(BackupReason::manual, true);

    std::vector<Row> history = rows(*store);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].paths, (std::vector<std::string>{"channels.telegram.botToken changed secret"}));
    EXPECT_EQ(history[1].paths, (std::vector<std::string>{"agents.defaults.model.primary changed"}));
    EXPECT_EQ(history[2].paths, (std::vector<std::string>{"agents.defaults.model.primary added",
                                                          "channels.telegram.botToken added secret"}));
    EXPECT_THAT(history[2].message, ::testing::HasSubstr("(startup)"));
    EXPECT_EQ((std::vector<bool>{history[0].is_live, history[1].is_live, history[2].is_live}),
              (std::vector<bool>{true, false, false}));

    // After a restore the restored commit holds the live content, not the newest one.
    const std::string middle = git_output(repo(), {"rev-parse", "HEAD~1"});
    // HEAD~1 is the commit holding vorqa/B with tok-1. Restoring it makes that middle row live,
    // while the newest commit stays first in the list.
    ASSERT_TRUE(store->restore_to_commit(middle).success);
    history = rows(*store);
    EXPECT_EQ((std::vector<bool>{history[0].is_live, history[1].is_live, history[2].is_live}),
              (std::vector<bool>{false, true, false}));

    // A live file that matches no commit: none is marked.
    write_bytes(tarnwick_file(), R"({"edited": "by hand"})");
    // A hand edit that matches no commit leaves every row unmarked.
    for (const Row& row : rows(*store)) EXPECT_FALSE(row.is_live) << row.message;
}

// Seven raw commits on top of the startup commit make eight rows. A bad file makes its own commit
// report an error, and the next commit also reports one when it compares against it. A missing
// previous file counts as no file, not an error.
TEST_F(RestoreHistoryTest, FilesThatCannotBeComparedSaySo) {
    write_bytes(tarnwick_file(), R"({"a": 1})");
    auto store = make_store();
    commit_raw(R"({"a": 2, "botToken": "half-written)", "broken");
    commit_raw(R"({"a": 3})", "repaired");
    commit_raw("[1, 2]", "an array");
    commit_raw(std::nullopt, "file removed");
    commit_raw(R"({"b": 1})", "file back");
    // The x's alone reach MAX_COMPARED_FILE_BYTES, and the JSON wrapping pushes the file past the
    // limit.
    commit_raw(R"({"big": ")" + std::string(MAX_COMPARED_FILE_BYTES, 'x') + R"("})", "too large");
    commit_raw(R"({"b": 2})", "after the large one");

    const std::vector<Row> history = rows(*store);
    ASSERT_EQ(history.size(), 8u);
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"after the large one", "tarnwick.json in the previous commit is too large to compare (over 2 MiB)"},
        {"too large", "tarnwick.json in this commit is too large to compare (over 2 MiB)"},
        {"file back", std::nullopt},  // against no file: everything added
        {"file removed", "No tarnwick.json in this commit"},
        {"an array", "tarnwick.json in this commit is not a JSON object"},
        {"repaired", "tarnwick.json in the previous commit is not valid JSON"},
        {"broken", "tarnwick.json in this commit is not valid JSON"},
        {"", std::nullopt},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // An empty expected message is the startup row: only its error is checked.
        if (!expected[i].first.empty()) {
            EXPECT_EQ(history[i].message, expected[i].first);
        }
        EXPECT_EQ(history[i].error, expected[i].second) << history[i].message;
        // A row that reports an error lists no changed members.
        if (history[i].error) {
            EXPECT_TRUE(history[i].paths.empty()) << history[i].message;
        }
    }
    // Index 2 is "file back". It is compared against the removed file, so b shows as added. Index
    // 7 is the startup commit.
    EXPECT_EQ(history[2].paths, (std::vector<std::string>{"b added"}));
    EXPECT_EQ(history[7].paths, (std::vector<std::string>{"a added"}));
}

// The startup commit and four syncs make five commits. With two per page, pages 1 and 2 hold four
// rows, page 3 holds the startup commit, and page 4 is empty.
TEST_F(RestoreHistoryTest, PagesCompareAcrossTheirEdge) {
    write_bytes(tarnwick_file(), R"({"n": 0})");
    auto store = make_store();
    for (int n = 1; n <= 4; ++n) {
        write_bytes(tarnwick_file(), R"({"n": )" + std::to_string(n) + "}");
        store->sync_backup_with_git(BackupReason::manual, true);
    }
    // The last commit of a page is compared with its parent on the next page.
    for (std::int64_t page : {1, 2}) {
        const std::vector<Row> part = rows(*store, page, 2);
        ASSERT_EQ(part.size(), 2u);
        // Every row reads "n changed", including the last row of each page, whose parent sits on
        // the next page.
        for (const Row& row : part) EXPECT_EQ(row.paths, (std::vector<std::string>{"n changed"}));
    }
    // at(0) throws if page 3 came back empty, instead of reading past the end.
    EXPECT_EQ(rows(*store, 3, 2).at(0).paths, (std::vector<std::string>{"n added"}));
    EXPECT_TRUE(rows(*store, 4, 2).empty());
}

}  // namespace
}  // namespace tc::testing
