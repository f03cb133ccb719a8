// The git backup of the gateway file: start-up, periodic checks, failures.
#include <regex>

#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// A subject must match completely: the reason is lowercase letters and hyphens in parentheses,
// followed by a timestamp to the second with an optional six-digit fraction.
const std::regex COMMIT_SUBJECT(
    R"(Backup tarnwick\.json \(([a-z-]+)\) \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");

// A non-matching subject is returned marked as malformed, so the comparison that uses it shows the
// whole subject.
std::string reason_of(const std::string& subject) {
    std::smatch match;
    return std::regex_match(subject, match, COMMIT_SUBJECT) ? match[1].str() : "<malformed: " + subject + ">";
}

// The reasons come out newest first, as the scheduled-check-before-startup expectation shows.
std::vector<std::string> reasons(const std::string& repo) {
    std::vector<std::string> result;
    for (const auto& subject : commit_subjects(repo)) result.push_back(reason_of(subject));
    return result;
}

class BackupTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Every backup test starts with a gateway file, so creating the store has something to
        // commit.
        write_bytes(tarnwick_file(), R"({"a": 1})");
    }
    std::string repo() const { return constants().default_backup_repo_dir; }
    std::string head() const { return git_output(repo(), {"rev-parse", "HEAD"}); }
};

// The first store commits with reason startup under a fixed author and committer. It records the
// backup file path plus "@" plus the 40-hex head, both in memory and in the server file, and the
// backup copy equals the live file byte for byte.
TEST_F(BackupTest, FirstStartCommitsAndRecordsTheReference) {
    auto store = make_store();
    EXPECT_EQ(reasons(repo()), std::vector<std::string>{"startup"});
    EXPECT_EQ(git_output(repo(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Halvorn <backup@tarnwick-console.local>|Halvorn <backup@tarnwick-console.local>");
    EXPECT_TRUE(std::regex_match(head(), std::regex("[0-9a-f]{40}")));
    const std::string reference = store->backup_file_path() + "@" + head();
    EXPECT_EQ(store->get_server_config().last_backup_path, reference);
    EXPECT_EQ(json_io::read_file(server_file())["last_backup_path"], reference);
    EXPECT_EQ(read_bytes(store->backup_file_path()), read_bytes(tarnwick_file()));
}

// The server file is removed so the second start must write it again. An unchanged file gives no
// new commit, and even a forced manual sync with no change makes no empty commit.
TEST_F(BackupTest, RestartWithoutChangeMakesNoCommit) {
    make_store();
    const std::string first_head = head();
    fs::remove(server_file());
    auto store = make_store();
    EXPECT_EQ(commit_subjects(repo()).size(), 1u);
    // The start-up sync still records the (same) reference.
    EXPECT_EQ(json_io::read_file(server_file())["last_backup_path"], store->backup_file_path() + "@" + first_head);

    const SyncResult forced = store->sync_backup_with_git(BackupReason::manual, true);
    EXPECT_FALSE(forced.committed);
    EXPECT_EQ(forced.head, first_head);
    EXPECT_EQ(forced.reference, store->backup_file_path() + "@" + first_head);
}

TEST_F(BackupTest, PeriodicCheckCommitsHandEditsOnly) {
    auto store = make_store();
    const auto server_before = read_bytes(server_file());

    // Unchanged file: nothing is copied, committed or written.
    fs::remove(server_file());
    // The unchanged-file check still returns the current head and reference, but the removed
    // server file stays absent, showing nothing was written.
    const SyncResult idle = store->sync_backup_with_git(BackupReason::scheduled_check, false);
    EXPECT_FALSE(idle.committed);
    EXPECT_EQ(idle.head, head());
    EXPECT_EQ(idle.reference, store->backup_file_path() + "@" + head());
    EXPECT_FALSE(fs::exists(server_file()));
    EXPECT_EQ(commit_subjects(repo()).size(), 1u);
    write_bytes(server_file(), server_before);

    write_bytes(tarnwick_file(), R"({"a": 2})");
    const SyncResult changed = store->sync_backup_with_git(BackupReason::scheduled_check, false);
    EXPECT_TRUE(changed.committed);
    EXPECT_EQ(changed.head, head());
    EXPECT_EQ(reasons(repo()), (std::vector<std::string>{"scheduled-check", "startup"}));
    EXPECT_EQ(json_io::read_file(server_file())["last_backup_path"], *changed.reference);
    // The check backs the file up but does not reload it.
    EXPECT_EQ(store->get_tarnwick_config(), json_io::parse(R"({"a": 1})"));
}

// The check rereads the settings file before recording the new reference, so a hand edit survives
// and the store reports it.
TEST_F(BackupTest, PeriodicCheckKeepsHandEditsOfTheSettings) {
    auto store = make_store();
    Json settings = json_io::read_file(server_file());
    settings["default_model"] = "vorqa/edited-by-hand";
    write_bytes(server_file(), json_io::dump(settings));
    write_bytes(tarnwick_file(), R"({"a": 3})");

    const SyncResult result = store->sync_backup_with_git(BackupReason::scheduled_check, false);
    ASSERT_TRUE(result.committed);
    const Json written = json_io::read_file(server_file());
    EXPECT_EQ(written["default_model"], "vorqa/edited-by-hand");
    EXPECT_EQ(written["last_backup_path"], *result.reference);
    EXPECT_EQ(store->get_default_model(), "vorqa/edited-by-hand");
}

TEST_F(BackupTest, RemovedRepositoryIsRecreated) {
    auto store = make_store();
    fs::remove_all(fs::path(repo()) / ".git");

    // Without .git, the unforced check recreates the repository but does not commit, and the
    // reference is the bare backup path without "@" because there is no head.
    const SyncResult unforced = store->sync_backup_with_git(BackupReason::scheduled_check, false);
    EXPECT_FALSE(unforced.committed);
    EXPECT_EQ(unforced.reference, store->backup_file_path());
    EXPECT_EQ(unforced.head, std::nullopt);
    EXPECT_TRUE(fs::is_directory(fs::path(repo()) / ".git"));

    // The forced manual sync then commits into the fresh repository, so its history holds only
    // that commit.
    const SyncResult forced = store->sync_backup_with_git(BackupReason::manual, true);
    EXPECT_TRUE(forced.committed);
    EXPECT_EQ(reasons(repo()), std::vector<std::string>{"manual"});
    EXPECT_EQ(forced.reference, store->backup_file_path() + "@" + head());
}

// A missing live file is treated as nothing to back up: no commit, no reference, no change to the
// recorded reference, and nothing logged.
TEST_F(BackupTest, MissingLiveFileSyncsNothing) {
    auto store = make_store();
    const auto reference = store->get_server_config().last_backup_path;
    fs::remove(tarnwick_file());
    LogCapture logs;
    const SyncResult result = store->sync_backup_with_git(BackupReason::manual, true);
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.reference, std::nullopt);
    EXPECT_EQ(store->create_backup(), std::nullopt);
    EXPECT_EQ(store->get_server_config().last_backup_path, reference);
    EXPECT_EQ(logs.text(), "");
}

// The failed copy leaves the recorded reference in memory and on disk as it was.
TEST_F(BackupTest, FailedCopyLeavesStateUnchanged) {
    auto store = make_store();
    const auto reference = store->get_server_config().last_backup_path;
    // A directory where the copy should go makes the copy fail.
    fs::remove(store->backup_file_path());
    write_bytes(fs::path(store->backup_file_path()) / "blocker", "x");
    write_bytes(tarnwick_file(), R"({"a": 4})");

    LogCapture logs;
    const SyncResult result = store->sync_backup_with_git(BackupReason::scheduled_check, false);
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.reference, std::nullopt);
    EXPECT_EQ(result.head, std::nullopt);
    EXPECT_TRUE(logs.contains("Failed to sync git backup: "));
    EXPECT_EQ(store->get_server_config().last_backup_path, reference);
    EXPECT_EQ(json_io::read_file(server_file())["last_backup_path"], *reference);

    // The hash was not recorded, so the next check tries again.
    fs::remove_all(store->backup_file_path());
    EXPECT_TRUE(store->sync_backup_with_git(BackupReason::scheduled_check, false).committed);
}

// Breaking the repository before the store starts still lets the store start; the failure is
// logged, and the status shows the reference from the settings file.
TEST_F(BackupTest, WithoutAUsableRepositoryNothingIsBackedUp) {
    write_bytes(server_file(), R"({"last_backup_path": "/old/reference"})");
    break_backup_repository(repo());
    LogCapture logs;
    auto store = make_store();
    EXPECT_TRUE(logs.contains("Failed to initialize config backup git repo: "));
    EXPECT_EQ(store->get_status().last_backup, "/old/reference");

    const SyncResult result = store->sync_backup_with_git(BackupReason::manual, true);
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.reference, std::nullopt);
    EXPECT_EQ(result.head, std::nullopt);
}

TEST_F(BackupTest, AStaleGitLockFailsTheSyncUntilItIsRemoved) {
    // A lock the git program left behind (it was killed, say) is not the server's to remove.
    auto store = make_store();
    const std::string before = head();
    write_bytes(fs::path(repo()) / ".git" / "index.lock", "");
    write_bytes(tarnwick_file(), R"({"a": 9})");
    LogCapture logs;
    const SyncResult failed = store->sync_backup_with_git(BackupReason::manual, true);
    EXPECT_FALSE(failed.committed);
    EXPECT_EQ(failed.reference, std::nullopt);
    EXPECT_TRUE(logs.contains("Failed to sync git backup: ")) << logs.text();
    EXPECT_TRUE(logs.contains("index.lock")) << logs.text();
    // The failed sync did not move head.
    EXPECT_EQ(head(), before);

    fs::remove(fs::path(repo()) / ".git" / "index.lock");
    // With the lock gone, the next forced sync commits and leaves the working tree clean.
    EXPECT_TRUE(store->sync_backup_with_git(BackupReason::manual, true).committed);
    EXPECT_EQ(git_output(repo(), {"status", "--porcelain"}), "");
}

TEST_F(BackupTest, GitIgnoresTheUsersConfiguration) {
    // A global identity and a signing requirement of the user must not leak into the backup.
    write_bytes(home_ / ".gitconfig", "[user]\n\tname = Someone Else\n[commit]\n\tgpgsign = true\n");
    // The environment's author name must not override the identity either, and the startup commit
    // still happens despite the user's signing setting.
    env_.set("GIT_AUTHOR_NAME", "Intruder");
    make_store();
    EXPECT_EQ(git_output(repo(), {"log", "-1", "--format=%an"}), "Halvorn");
    EXPECT_EQ(reasons(repo()), std::vector<std::string>{"startup"});
}

}  // namespace
}  // namespace tc::testing
