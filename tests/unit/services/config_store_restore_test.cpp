// Restores and the git rollback of the backup history: the commit list and its pages,
// refused commit ids, the smart alternation, unrecorded content kept on a side ref.
#include <gmock/gmock.h>

#include <climits>
#include <regex>

#include "store_test_support.hpp"

namespace tc::testing {
namespace {

using ::testing::HasSubstr;

// A configuration whose default model (read from the gateway file) tells the versions apart.
std::string version(int n) {
    // version(3), for example, gives {"v": 3, "agents": {"defaults": {"model": {"primary":
    // "vorqa/M3"}}}}, so both the raw text and get_default_model tell versions apart.
    return R"({"v": )" + std::to_string(n) + R"(, "agents": {"defaults": {"model": {"primary": "vorqa/M)" +
           std::to_string(n) + R"("}}}})";
}

class RestoreTest : public StoreTest {
protected:
    std::string repo() const { return constants().default_backup_repo_dir; }
    std::string head() const { return git_output(repo(), {"rev-parse", "HEAD"}); }
    // Follows first parents: commit_at(1) is the commit just below HEAD, and commit_at(0) would
    // equal head().
    std::string commit_at(int back) const { return git_output(repo(), {"rev-parse", "HEAD~" + std::to_string(back)}); }
    std::size_t history_size() const { return commit_subjects(repo()).size(); }
    std::string live() const { return read_bytes(tarnwick_file()); }

    // A store whose history holds version(1) ... version(n), newest at HEAD; the live file is version(n).
    std::unique_ptr<TestStore> store_with_history(int n) {
        write_bytes(tarnwick_file(), version(1));
        auto store = make_store();
        for (int i = 2; i <= n; ++i) {
            write_bytes(tarnwick_file(), version(i));
            store->sync_backup_with_git(BackupReason::manual, true);
        }
        return store;
    }

    // True when an unforced check would commit nothing: the live file counts as backed up.
    bool live_file_counts_as_backed_up(TestStore& store) {
        const std::size_t before = history_size();
        const bool committed = store.sync_backup_with_git(BackupReason::scheduled_check, false).committed;
        return !committed && history_size() == before;
    }

    // Lists the refs under refs/unrecorded/, one per line, in for-each-ref's default order, which
    // is sorted by refname.
    std::vector<std::string> unrecorded_refs() const {
        const std::string refs = git_output(repo(), {"for-each-ref", "--format=%(refname)", "refs/unrecorded/"});
        std::vector<std::string> result;
        std::istringstream lines(refs);
        for (std::string line; std::getline(lines, line);) result.push_back(line);
        return result;
    }
};

// 25 commits at 10 per page give 3 pages. Page 1 holds HEAD down to HEAD~9, and page 3 holds
// HEAD~20 to HEAD~24, so its second entry is HEAD~21 and its fifth is the startup commit. At 7 per
// page, 25 commits need 4 pages.
TEST_F(RestoreTest, CommitListPagesNewestFirst) {
    auto store = store_with_history(25);
    // The date is expected as year-month-day, then hours:minutes:seconds, then a numeric time-zone
    // offset.
    const std::regex date(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4})");

    const CommitPage first = store->get_commit_list(1, 10);
    EXPECT_EQ(first.total, 25);
    EXPECT_EQ(first.total_pages, 3);
    ASSERT_EQ(first.commits.size(), 10u);
    EXPECT_EQ(first.commits[0].sha, head());
    EXPECT_THAT(first.commits[0].message, ::testing::StartsWith("Backup tarnwick.json (manual) "));
    EXPECT_TRUE(std::regex_match(first.commits[0].date, date)) << first.commits[0].date;

    const CommitPage last = store->get_commit_list(3, 10);
    ASSERT_EQ(last.commits.size(), 5u);
    EXPECT_EQ(last.commits[1].sha, commit_at(21));
    EXPECT_THAT(last.commits[4].message, ::testing::StartsWith("Backup tarnwick.json (startup) "));

    // Past the end, however far: no commits, the same totals.
    for (std::int64_t page : {std::int64_t{4}, std::int64_t{LLONG_MAX}}) {
        const CommitPage beyond = store->get_commit_list(page, 10);
        EXPECT_TRUE(beyond.commits.empty());
        EXPECT_EQ(beyond.total, 25);
        EXPECT_EQ(beyond.total_pages, 3);
    }
    EXPECT_EQ(store->get_commit_list(1, 7).total_pages, 4);
}

// A commit whose subject contains "|" is added by hand; the list must return that subject whole
// and still parse its date.
TEST_F(RestoreTest, CommitListKeepsASubjectWithBars) {
    auto store = store_with_history(1);
    run_process({"git", "-C", repo(), "commit", "--allow-empty", "-q", "-m", "edited | by | hand"});
    const CommitPage page = store->get_commit_list(1, 10);
    ASSERT_EQ(page.commits.size(), 2u);
    EXPECT_EQ(page.commits[0].message, "edited | by | hand");
    EXPECT_TRUE(std::regex_match(page.commits[0].date, std::regex(R"(\d{4}-.* [+-]\d{4})")));
}

// Each operation has its own message on a repository with no commit: restore_to_previous reports a
// failed history check, the smart restore and both rollbacks report no backup commit, and
// get_commit_file gives nullopt.
TEST_F(RestoreTest, EmptyHistoryFailsEveryOperation) {
    auto store = make_store();  // no live file: the repository is created but has no commit
    const CommitPage page = store->get_commit_list(1, 10);
    EXPECT_TRUE(page.commits.empty());
    EXPECT_EQ(page.total, 0);
    EXPECT_EQ(page.total_pages, 0);
    EXPECT_EQ(store->restore_to_previous().error, "Failed to check git history");
    EXPECT_EQ(store->smart_restore_to_previous().error, "No backup commit available");
    const RollbackOutcome rollback = store->_rollback_to_previous_git_commit();
    EXPECT_FALSE(rollback.success);
    EXPECT_EQ(rollback.error, "No backup commit available");
    EXPECT_EQ(rollback.applied_changes["restored_commit"], nullptr);
    const MappedRollbackOutcome mapped = store->rollback_from_server_config();
    EXPECT_FALSE(mapped.success);
    EXPECT_EQ(mapped.applied_changes["error"], "No backup commit available");
    EXPECT_EQ(store->get_commit_file("abcd"), std::nullopt);
}

// After the repository is broken, the restores report that it could not be initialised, the
// rollback uses its own wording, the list is empty, and the live file stays at version(2).
TEST_F(RestoreTest, WithoutAUsableRepositoryNothingIsRestored) {
    auto store = store_with_history(2);
    const std::string older = commit_at(1);
    break_backup_repository(repo());
    EXPECT_EQ(store->restore_to_commit(older).error, "Failed to initialize backup repository");
    EXPECT_EQ(store->restore_to_previous().error, "Failed to initialize backup repository");
    EXPECT_EQ(store->smart_restore_to_previous().error, "Failed to initialize backup repository");
    EXPECT_EQ(store->_rollback_to_previous_git_commit().error, "Backup git repository is unavailable");
    EXPECT_TRUE(store->get_commit_list(1, 10).commits.empty());
    EXPECT_EQ(live(), version(2));
}

// Only an id that names a commit is accepted. Revision expressions (HEAD, HEAD~1, a trailing ^),
// option-like strings, tree and blob ids, unknown or 3-character ids, an empty string, 65
// characters and an id with a newline all get "Commit <sha> not found", and no file changes.
TEST_F(RestoreTest, RefusesEverythingButACommitId) {
    auto store = store_with_history(2);
    const std::string tree = git_output(repo(), {"rev-parse", "HEAD^{tree}"});
    const std::string blob = git_output(repo(), {"rev-parse", "HEAD:tarnwick.json"});
    const std::string settings_before = read_bytes(server_file());
    LogCapture logs;
    for (const std::string& sha : {std::string("HEAD~1"), std::string("-x"), std::string("--output=/tmp/x"),
                                   std::string("HEAD"), tree, blob, std::string("deadbeef"), std::string("abc"),
                                   std::string(""), std::string(65, 'a'), commit_at(1) + "\n", commit_at(1) + "^"}) {
        const RestoreOutcome outcome = store->restore_to_commit(sha);
        EXPECT_FALSE(outcome.success) << sha;
        EXPECT_EQ(outcome.restored_sha, std::nullopt);
        EXPECT_EQ(outcome.error, "Commit " + sha + " not found");
        EXPECT_EQ(store->get_commit_file(sha), std::nullopt) << sha;
    }
    EXPECT_EQ(live(), version(2));
    EXPECT_EQ(read_bytes(server_file()), settings_before);
    // No "Failed to restore" line is logged, so these ids are turned away without a restore being
    // attempted.
    EXPECT_FALSE(logs.contains("Failed to restore"));
}

// Restores HEAD~2 by its full id, then HEAD~1 by its first seven characters. restored_sha repeats
// the id as given, and last_backup_path becomes "<backup file>@<id>" both in memory and in
// server-config.json.
TEST_F(RestoreTest, RestoresAFullOrAbbreviatedId) {
    auto store = store_with_history(3);
    const std::string newest = head();
    for (const std::string& sha : {commit_at(2), commit_at(1).substr(0, 7)}) {
        const RestoreOutcome outcome = store->restore_to_commit(sha);
        ASSERT_TRUE(outcome.success) << outcome.error.value_or("");
        EXPECT_EQ(outcome.restored_sha, sha);
        EXPECT_EQ(outcome.error, std::nullopt);
        const std::string reference = store->backup_file_path() + "@" + sha;
        EXPECT_EQ(store->get_server_config().last_backup_path, reference);
        EXPECT_EQ(json_io::read_file(server_file())["last_backup_path"], reference);
        // A restore writes the live file without moving HEAD, and afterwards an unforced check
        // finds nothing new to commit.
        EXPECT_EQ(head(), newest);  // the history does not move
        EXPECT_TRUE(live_file_counts_as_backed_up(*store));
    }
    EXPECT_EQ(live(), version(2));
    EXPECT_EQ(store->get_default_model(), "vorqa/M2");  // reloaded
    // The next forced synchronisation records the restored state on top of HEAD.
    EXPECT_TRUE(store->sync_backup_with_git(BackupReason::manual, true).committed);
    EXPECT_EQ(history_size(), 4u);
}

TEST_F(RestoreTest, CommitWithoutTheFileIsReported) {
    auto store = store_with_history(1);
    // commit-tree makes a commit from the given tree without moving any branch, so HEAD and the
    // live file stay as they are; restoring that commit fails because its tree has no
    // tarnwick.json.
    const std::string empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    const std::string bare = git_output(repo(), {"commit-tree", "-m", "no file", empty_tree});
    EXPECT_EQ(store->restore_to_commit(bare).error, "Failed to get file content from commit " + bare);
    EXPECT_EQ(live(), version(1));
}

// restore_to_previous counts from HEAD, not from the last restore; since a restore never moves
// HEAD, repeating it gives HEAD~1 again.
TEST_F(RestoreTest, RestorePreviousAlwaysTakesTheCommitBelowHead) {
    auto store = store_with_history(3);
    for (int round = 0; round < 2; ++round) {
        const RestoreOutcome outcome = store->restore_to_previous();
        ASSERT_TRUE(outcome.success);
        EXPECT_EQ(outcome.restored_sha, commit_at(1));
        EXPECT_EQ(live(), version(2));
    }
}

// When the live file equals HEAD's content, the smart restore takes HEAD~1; otherwise it takes
// HEAD. From version(3) it goes to HEAD~1, back to HEAD, then to HEAD~1 again, ending at
// version(2).
TEST_F(RestoreTest, SmartRestoreAlternatesBetweenHeadAndTheCommitBelow) {
    auto store = store_with_history(3);
    const std::vector<std::string> expected_ids = {commit_at(1), head(), commit_at(1)};
    for (const std::string& expected : expected_ids) {
        const RestoreOutcome outcome = store->smart_restore_to_previous();
        ASSERT_TRUE(outcome.success) << outcome.error.value_or("");
        EXPECT_EQ(outcome.restored_sha, expected);
    }
    EXPECT_EQ(live(), version(2));
}

// Only surrounding white space is ignored in the comparison: the same JSON dumped with four-space
// indentation or compactly does not count as HEAD, so the smart restore returns HEAD instead of
// HEAD~1.
TEST_F(RestoreTest, SmartRestoreComparesTextNotJson) {
    struct Case {
        std::string live;
        bool counts_as_head;
    };
    const Case cases[] = {
        {"\n  " + version(2) + "\n\n", true},        // surrounding white space only
        {json_io::dump(json_io::parse(version(2)), 4), false},  // another layout
        {json_io::dump(json_io::parse(version(2)), -1), false},
    };
    for (const auto& c : cases) {
        auto store = store_with_history(2);
        write_bytes(tarnwick_file(), c.live);
        const RestoreOutcome outcome = store->smart_restore_to_previous();
        ASSERT_TRUE(outcome.success);
        EXPECT_EQ(outcome.restored_sha, c.counts_as_head ? commit_at(1) : head()) << c.live;
        fs::remove_all(home_ / "opt");
    }
}

// With one commit there is no previous one, so both restores fail. A live file that differs still
// makes the smart restore take HEAD itself, and the rollback also restores HEAD without dropping
// it: dropped_commit is null and one commit remains.
TEST_F(RestoreTest, HistoryOfOneCommit) {
    auto store = store_with_history(1);
    const std::string only = head();
    EXPECT_EQ(store->restore_to_previous().error, "No previous commit available");
    EXPECT_EQ(store->smart_restore_to_previous().error, "No previous commit available");

    write_bytes(tarnwick_file(), version(9));
    EXPECT_EQ(store->smart_restore_to_previous().restored_sha, only);
    EXPECT_EQ(live(), version(1));

    write_bytes(tarnwick_file(), version(9));
    const RollbackOutcome rollback = store->_rollback_to_previous_git_commit();
    ASSERT_TRUE(rollback.success) << rollback.error.value_or("");
    EXPECT_EQ(rollback.applied_changes["dropped_commit"], nullptr);
    EXPECT_EQ(rollback.applied_changes["restored_commit"], only);
    EXPECT_EQ(live(), version(1));
    EXPECT_EQ(history_size(), 1u);
}

// The rollback resets HEAD to HEAD~1, dropping the newest commit, and writes that commit's content
// to the live file.
TEST_F(RestoreTest, RollbackDropsTheNewestCommit) {
    auto store = store_with_history(3);
    const std::string dropped = head();
    const std::string below = commit_at(1);

    const RollbackOutcome outcome = store->_rollback_to_previous_git_commit();
    ASSERT_TRUE(outcome.success) << outcome.error.value_or("");
    EXPECT_EQ(outcome.error, std::nullopt);
    // "previous" is what memory held: the store loaded version 1 and has not reloaded since.
    const std::string reference = store->backup_file_path() + "@" + below;
    EXPECT_EQ(outcome.backup_reference, reference);
    // Compared as one compact dump, so the key order shown is part of what is checked: the model
    // goes from vorqa/M1 in memory to vorqa/M2 restored, with no fallbacks on either side.
    EXPECT_EQ(json_io::dump(outcome.applied_changes, -1),
              R"({"default_model_updated":true,"fallback_models_updated":false,)"
              R"("previous_default_model":"vorqa/M1","new_default_model":"vorqa/M2",)"
              R"("previous_fallback_models":[],"new_fallback_models":[],)"
              R"("dropped_commit":")" + dropped + R"(","restored_commit":")" + below + R"("})");
    EXPECT_EQ(head(), below);
    EXPECT_EQ(live(), version(2));
    EXPECT_EQ(store->get_default_model(), "vorqa/M2");
    EXPECT_EQ(json_io::read_file(server_file())["last_backup_path"], reference);
    EXPECT_TRUE(live_file_counts_as_backed_up(*store));

    // The mapped form performs the same rollback: from 2 commits down to 1, the live file back at
    // version(1), and no "error" key on success.
    const MappedRollbackOutcome second = store->rollback_from_server_config();
    ASSERT_TRUE(second.success);
    EXPECT_FALSE(second.applied_changes.contains("error"));
    EXPECT_EQ(history_size(), 1u);
    EXPECT_EQ(live(), version(1));
}

// When server-config.json names a default model and fallbacks, the rollback keeps them:
// default_model_updated is false, and the new_* values report the settings, not the restored
// gateway file.
TEST_F(RestoreTest, RollbackKeepsTheServerSettingsModels) {
    auto store = store_with_history(2);
    Json settings = json_io::read_file(server_file());
    settings["default_model"] = "vorqa/Chosen";
    settings["fallback_models"] = Json::array({"vorqa/F"});
    write_bytes(server_file(), json_io::dump(settings));
    store->restore_to_commit(head());  // reloads the settings written above

    const RollbackOutcome outcome = store->_rollback_to_previous_git_commit();
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(outcome.applied_changes["default_model_updated"], false);
    EXPECT_EQ(outcome.applied_changes["new_default_model"], "vorqa/Chosen");
    EXPECT_EQ(outcome.applied_changes["new_fallback_models"], Json::array({"vorqa/F"}));
}

// Before a restore overwrites a live file that matches no commit, the store saves it as a commit
// on refs/unrecorded/<timestamp> with HEAD as parent. It logs the ref name but not the content,
// and HEAD and the history size stay unchanged.
TEST_F(RestoreTest, UnrecordedContentIsKeptOnASideRef) {
    auto store = store_with_history(2);
    const std::string newest = head();
    const std::string hand_edit = R"({"edited": "by hand"})";
    write_bytes(tarnwick_file(), hand_edit);
    LogCapture logs;

    ASSERT_TRUE(store->restore_to_previous().success);
    std::vector<std::string> refs = unrecorded_refs();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_TRUE(std::regex_match(refs[0], std::regex(R"(refs/unrecorded/\d{8}T\d{6})"))) << refs[0];
    EXPECT_EQ(git_output(repo(), {"show", refs[0] + ":tarnwick.json"}), hand_edit);
    EXPECT_EQ(git_output(repo(), {"rev-parse", refs[0] + "^"}), newest);
    EXPECT_THAT(logs.text(), HasSubstr(refs[0]));
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("by hand")));
    EXPECT_EQ(head(), newest);
    EXPECT_EQ(history_size(), 2u);

    // Restored content is in the history: nothing more to keep.
    ASSERT_TRUE(store->smart_restore_to_previous().success);
    EXPECT_EQ(unrecorded_refs().size(), 1u);

    // The rollback keeps an unrecorded edit too, on a ref of its own.
    write_bytes(tarnwick_file(), R"({"edited": "again"})");
    // The rollback also saves the unrecorded edit on a new ref before resetting HEAD.
    ASSERT_TRUE(store->_rollback_to_previous_git_commit().success);
    refs = unrecorded_refs();
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(git_output(repo(), {"show", refs[1] + ":tarnwick.json"}), R"({"edited": "again"})");
}

// A restore and a rollback both replace the content but keep the file's permission bits, so the
// 0600 set here stays.
TEST_F(RestoreTest, TheLiveFileKeepsItsMode) {
    auto store = store_with_history(3);
    fs::permissions(tarnwick_file(), fs::perms(0600));
    ASSERT_TRUE(store->restore_to_previous().success);
    EXPECT_EQ(file_mode(tarnwick_file()), 0600u);
    ASSERT_TRUE(store->_rollback_to_previous_git_commit().success);
    EXPECT_EQ(file_mode(tarnwick_file()), 0600u);
}

// get_commit_file accepts an abbreviated id and reports the full sha. For the root commit both
// parent fields are nullopt; for a commit without tarnwick.json the content is nullopt while
// parent_content still holds the parent's file.
TEST_F(RestoreTest, CommitFileShowsTheVersionAndItsParent) {
    auto store = store_with_history(2);
    const std::string first = commit_at(1);

    const auto oldest = store->get_commit_file(first.substr(0, 8));
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->sha, first);
    EXPECT_EQ(oldest->parent_sha, std::nullopt);
    EXPECT_EQ(oldest->content, version(1));
    EXPECT_EQ(oldest->parent_content, std::nullopt);

    const auto newest = store->get_commit_file(head());
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->parent_sha, first);
    EXPECT_EQ(newest->content, version(2));
    EXPECT_EQ(newest->parent_content, version(1));

    const std::string bare =
        git_output(repo(), {"commit-tree", "-p", head(), "-m", "no file", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"});
    const auto without_file = store->get_commit_file(bare);
    ASSERT_TRUE(without_file.has_value());
    EXPECT_EQ(without_file->content, std::nullopt);
    EXPECT_EQ(without_file->parent_content, version(2));
}

}  // namespace
}  // namespace tc::testing
