// Where the store finds its files and puts its backup repository.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// One row of the parameterised table; the name generator passed to INSTANTIATE_TEST_SUITE_P turns
// name into the test's suffix, so each name must be unique and usable as a gtest identifier.
struct DiscoveryCase {
    const char* name;
    std::vector<std::string> existing;       // files created below the home before start
    std::optional<std::string> env_path;     // TARNWICK_CONFIG_PATH, relative to the home
    std::string expected_config;             // relative to the home
    // In every row this is server-config.json in the same directory as the expected gateway file,
    // whichever way that file was chosen.
    std::string expected_server_config;
    std::string expected_backup_dir;         // "<default>" for the injected default directory
};

// Combines the StoreTest fixture (home_, env_, make_store) with gtest's parameter interface; gtest
// builds a new fixture for each row, so SetUp runs once per case.
class DiscoveryTest : public StoreTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, ChoosesFilesAndBackupDirectory) {
    const DiscoveryCase& c = GetParam();
    // The files and the variable are set up before make_store, because the test reads the chosen
    // paths straight after construction without any further call.
    for (const auto& file : c.existing) write_bytes(home_ / file, "{}");
    // The variable is given as an absolute path under home_, so after joining it matches the row's
    // expected path, which is relative to home_.
    if (c.env_path) env_.set("TARNWICK_CONFIG_PATH", (home_ / *c.env_path).string());

    auto store = make_store();

    EXPECT_EQ(store->tarnwick_config_path(), (home_ / c.expected_config).string());
    EXPECT_EQ(store->server_config_path(), (home_ / c.expected_server_config).string());
    // Rows marked "<default>" expect the injected constants' backup directory; every other row
    // expects a directory under home_, e.g. OnlyQuorrel gives
    // home_/.quorrel/.tarnwick-conf-backup, beside the discovered file.
    const std::string expected_backup = c.expected_backup_dir == "<default>"
                                            ? constants().default_backup_repo_dir
                                            : (home_ / c.expected_backup_dir).string();
    EXPECT_EQ(store->backup_repo_dir(), expected_backup);
    // The backup copy is named tarnwick.json whatever the live file is called: in
    // BrennixBeforeQuorrel the live file is brennix.json, but the copy is
    // .brennix/.tarnwick-conf-backup/tarnwick.json.
    EXPECT_EQ(store->backup_file_path(), expected_backup + "/tarnwick.json");
    // The gateway file's parent directory must exist after construction even when no file is
    // there, e.g. home_/.tarnwick in NothingPresent and home_/elsewhere/conf in
    // EnvPathNotExisting, where the variable names an absent file.
    EXPECT_TRUE(fs::is_directory(fs::path(store->tarnwick_config_path()).parent_path()));
    // Only NothingPresent has an empty list; in that case the in-memory gateway config must be an
    // empty JSON object, not null.
    if (c.existing.empty()) {
        // Nothing to back up, so nothing is written at start.
        EXPECT_FALSE(fs::exists(store->tarnwick_config_path()));
        EXPECT_FALSE(fs::exists(store->server_config_path()));
        EXPECT_EQ(store->get_tarnwick_config(), Json::object());
    }
}

// The rows fix the order of the search: .tarnwick wins over .quorrel, .brennix wins over .quorrel,
// and TARNWICK_CONFIG_PATH wins even over an existing .tarnwick file and even when it names no
// file. In these rows the default backup directory is used only when the gateway file is under
// .tarnwick; otherwise the backup sits beside the chosen file.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"NothingPresent", {}, std::nullopt, ".tarnwick/tarnwick.json",
                      ".tarnwick/server-config.json", "<default>"},
        DiscoveryCase{"OnlyQuorrel", {".quorrel/quorrel.json"}, std::nullopt, ".quorrel/quorrel.json",
                      ".quorrel/server-config.json", ".quorrel/.tarnwick-conf-backup"},
        DiscoveryCase{"BrennixBeforeQuorrel", {".quorrel/quorrel.json", ".brennix/brennix.json"},
                      std::nullopt, ".brennix/brennix.json", ".brennix/server-config.json",
                      ".brennix/.tarnwick-conf-backup"},
        DiscoveryCase{"TarnwickFirst", {".tarnwick/tarnwick.json", ".quorrel/quorrel.json"}, std::nullopt,
                      ".tarnwick/tarnwick.json", ".tarnwick/server-config.json", "<default>"},
        DiscoveryCase{"EnvPathNotExisting", {".tarnwick/tarnwick.json"}, "elsewhere/conf/gw.json",
                      "elsewhere/conf/gw.json", "elsewhere/conf/server-config.json",
                      "elsewhere/conf/.tarnwick-conf-backup"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two explicit paths replace discovery. The backup repo follows the directory of the gateway path
// (home_/a), and the settings path's parent home_/b must be created.
TEST_F(StoreTest, GivenPathsReplaceDiscovery) {
    const std::string gateway = (home_ / "a" / "gw.json").string();
    const std::string settings = (home_ / "b" / "settings.json").string();
    auto store = make_store(gateway, settings);
    EXPECT_EQ(store->tarnwick_config_path(), gateway);
    EXPECT_EQ(store->server_config_path(), settings);
    EXPECT_TRUE(fs::is_directory(home_ / "b"));
    EXPECT_EQ(store->backup_repo_dir(), (home_ / "a" / ".tarnwick-conf-backup").string());
}

TEST_F(StoreTest, CreatedDirectoriesAreLoggedOnce) {
    // Counts occurrences by restarting the search one character past each match. The trailing "\n"
    // in each pattern keeps a longer path that merely starts with the same text from being
    // counted.
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    const std::string backup_dir = constants().default_backup_repo_dir;
    {
        LogCapture logs;
        make_store();
        EXPECT_EQ(count(logs.text(), "Created directory " + (home_ / ".tarnwick").string() + "\n"), 1u);
        EXPECT_EQ(count(logs.text(), "Created backup directory " + backup_dir + "\n"), 1u);
    }
    // A new capture is opened after the first one has been destroyed, so only the second
    // construction is checked. That construction finds both directories present and must log no
    // "Created" line at all.
    LogCapture logs;
    make_store();
    EXPECT_FALSE(logs.contains("Created"));
}

// The variable names a directory that does not exist yet, two levels below home_; the store must
// create it with owner-only mode 0700.
TEST_F(StoreTest, BackupDirectoryFromEnvironmentIsPrivate) {
    const fs::path chosen = home_ / "custom" / "backups";
    env_.set("TARNWICK_CONF_BACKUP_DIR", chosen.string());
    auto store = make_store();
    EXPECT_EQ(store->backup_repo_dir(), chosen.string());
    EXPECT_EQ(file_mode(chosen), 0700u);
}

// An empty variable is not treated as unset: construction must throw instead of going on with a
// backup directory.
TEST_F(StoreTest, EmptyBackupDirectoryVariableStopsConstruction) {
    env_.set("TARNWICK_CONF_BACKUP_DIR", "");
    EXPECT_THROW(make_store(), std::exception);
}

// A path that exists but is a regular file must also make construction throw.
TEST_F(StoreTest, BackupDirectoryThatIsAFileStopsConstruction) {
    write_bytes(home_ / "not-a-dir", "x");
    env_.set("TARNWICK_CONF_BACKUP_DIR", (home_ / "not-a-dir").string());
    EXPECT_THROW(make_store(), std::exception);
}

// Builds an existing backup repo that is readable by others at several depths, plus a symbolic
// link that leads outside it. The store must tighten directories to 0700 and files to their owner
// bits only (0644 becomes 0600, 0444 becomes 0400), and it must leave the link's target as it was.
TEST_F(StoreTest, ExistingBackupDirectoryOpenToOthersIsClosed) {
    const fs::path dir = home_ / "shared-backups";
    write_bytes(dir / "tarnwick.json", "{}");
    write_bytes(dir / ".git" / "objects" / "ab" / "cdef", "blob");
    const fs::path outside = home_ / "outside.txt";
    write_bytes(outside, "not ours to change");
    fs::create_symlink(outside, dir / "link");
    // Every directory level from dir down to the object folder is opened to others, so only a
    // recursive change can bring .git/objects/ab back to 0700.
    for (const fs::path& path : {dir, dir / ".git", dir / ".git" / "objects", dir / ".git" / "objects" / "ab"}) {
        ::chmod(path.c_str(), 0755);
    }
    ::chmod((dir / "tarnwick.json").c_str(), 0644);
    ::chmod((dir / ".git" / "objects" / "ab" / "cdef").c_str(), 0444);
    ::chmod(outside.c_str(), 0644);
    env_.set("TARNWICK_CONF_BACKUP_DIR", dir.string());

    LogCapture logs;
    make_store();
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(file_mode(dir / "tarnwick.json"), 0600u);
    EXPECT_EQ(file_mode(dir / ".git" / "objects" / "ab"), 0700u);
    EXPECT_EQ(file_mode(dir / ".git" / "objects" / "ab" / "cdef"), 0400u);
    EXPECT_EQ(file_mode(outside), 0644u);  // reached only through a symbolic link
    EXPECT_TRUE(logs.contains("Backup directory " + dir.string() +
                              " was open to other users; restricted it and its content to the owner"));
}

// Even when running as root, the store must leave a directory owned by another user unchanged
// (mode stays 0777) and only log the problem; construction still has to succeed.
TEST_F(StoreTest, BackupDirectoryOfAnotherUserIsOnlyReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
    const fs::path dir = home_ / "foreign-backups";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    // ASSERT stops the test if chown fails, because the later checks depend on the directory
    // having another owner.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    env_.set("TARNWICK_CONF_BACKUP_DIR", dir.string());
    LogCapture logs;
    make_store();
    EXPECT_EQ(file_mode(dir), 0777u);
    EXPECT_TRUE(logs.contains("Backup directory " + dir.string() +
                              " is open to other users and could not be restricted (it belongs to another user)"));
}

// A directory the store may not create. As an ordinary user a read-only parent does;
// root ignores modes, so then a place the kernel refuses (sysfs) stands in.
std::optional<fs::path> forbidden_directory(const fs::path& home) {
    // For an ordinary user a 0555 parent blocks creating any child, so the path one level below
    // locked cannot be made.
    if (::geteuid() != 0) {
        const fs::path locked = home / "locked";
        fs::create_directories(locked);
        ::chmod(locked.c_str(), 0555);
        return locked / "tarnwick-conf-backup";
    }
    // As root, probe first: if mkdir succeeds, the kernel does not refuse here, so the probe is
    // removed and nullopt makes the caller skip.
    const fs::path probe = "/sys/tc-store-permission-probe";
    if (::mkdir(probe.c_str(), 0700) == 0) {
        ::rmdir(probe.c_str());
        return std::nullopt;
    }
    // Any errno other than EACCES or EPERM means the refusal is not about permission, which this
    // test needs, so no path is returned.
    if (errno != EACCES && errno != EPERM) return std::nullopt;
    return fs::path("/sys/tarnwick-conf-backup");
}

// A backup directory that cannot be created, whether it comes from the constants or from
// TARNWICK_CONF_BACKUP_DIR, makes the store use home_/.tarnwick/tarnwick-conf-backup instead and
// log the switch.
TEST_F(StoreTest, RefusedBackupDirectoryFallsBackToHome) {
    const auto forbidden = forbidden_directory(home_);
    if (!forbidden) GTEST_SKIP() << "no directory here refuses creation for lack of permission";
    // A gateway file is written first so the store has content to back up; the fallback repo is
    // then expected to hold exactly one commit.
    write_bytes(tarnwick_file(), "{}");
    StoreConstants values = constants();
    values.default_backup_repo_dir = forbidden->string();

    // The default-directory round runs first. env_ is not reset between rounds, so setting the
    // variable in the first round would carry over into the second.
    for (bool through_variable : {false, true}) {
        SCOPED_TRACE(through_variable ? "named by the variable" : "default directory");
        if (through_variable) env_.set("TARNWICK_CONF_BACKUP_DIR", forbidden->string());
        LogCapture logs;
        // Built directly from values so the forbidden path takes the place of the default backup
        // directory.
        TestStore store(values);
        const std::string fallback = (home_ / ".tarnwick" / "tarnwick-conf-backup").string();
        EXPECT_EQ(store.backup_repo_dir(), fallback);
        EXPECT_EQ(file_mode(fallback), 0700u);
        EXPECT_TRUE(logs.contains("Cannot create backup dir " + forbidden->string() + ", fallback to " + fallback));
        EXPECT_EQ(commit_subjects(fallback).size(), 1u);
    }
}

}  // namespace
}  // namespace tc::testing
