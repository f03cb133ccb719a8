// The backup history kept in-process beside the git program: the same steps on two repositories
// give the same trees, modes, messages and reflogs; the in-process reads give what the git
// program reads from a repository it made; git fsck stays clean; a server killed mid-change
// leaves nothing that blocks the next change.
#include <gmock/gmock.h>

#include <map>
#include <set>

#include <sys/stat.h>

#include "services/config_manager/git_change_marker.hpp"
#include "services/config_manager/git_history.hpp"
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// One state of the live file: the bytes and the permission bits set on it before both sides record
// it.
struct ParityStep {
    std::string content;
    fs::perms mode;
};

// Runs the in-process history on lib_repo and the git program on prog_repo, both under the test
// home, and compares what git itself reads back from each.
class GitParityTest : public StoreTest {
protected:
    fs::path lib_repo() const { return home_ / "in-process"; }
    fs::path prog_repo() const { return home_ / "program"; }
    fs::path live() const { return home_ / "live.json"; }

    // Prepends "git -C <repo>" to args and feeds input as standard input; the exit status is left
    // to the caller.
    static ProcessResult git_run(const fs::path& repo, std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        ProcessOptions options;
        options.stdin_data = input;
        return run_process(args, options);
    }
    static std::string git_text(const fs::path& repo, const std::vector<std::string>& args) {
        return trim(git_run(repo, args).stdout_text);
    }

    // ensure_repository must succeed both for a new directory, as for lib_repo, and for a
    // repository the git program made, as in the history test below.
    std::unique_ptr<GitHistory> history(const fs::path& repo) const {
        auto made = std::make_unique<GitHistory>(repo.string(), log::get("config_manager"));
        EXPECT_TRUE(made->ensure_repository());
        return made;
    }

    // The git program's repository as the server prepared it before.
    void program_init() const {
        run_process({"git", "init", "-q", prog_repo().string()});
        git_run(prog_repo(), {"config", "user.name", "Halvorn"});
        git_run(prog_repo(), {"config", "user.email", "backup@tarnwick-console.local"});
    }

    void write_live(const ParityStep& step) const {
        write_bytes(live(), step.content);
        fs::permissions(live(), step.mode);
    }

    // The git program's synchronisation, with the command lines the server ran before.
    bool program_commit(const std::string& message) const {
        // The old copy is removed first because copy_file without overwrite options fails on an
        // existing target; the live file's permissions follow so git sees any executable bit.
        const fs::path copy = prog_repo() / "tarnwick.json";
        fs::remove(copy);
        fs::copy_file(live(), copy);
        fs::permissions(copy, fs::status(live()).permissions());
        git_run(prog_repo(), {"add", "tarnwick.json"});
        // diff --cached --quiet exits 0 when the staged file matches HEAD, so an unchanged step
        // commits nothing and returns false, as the library's committed flag must.
        if (git_run(prog_repo(), {"diff", "--cached", "--quiet", "--", "tarnwick.json"}).exit_code == 0) return false;
        git_run(prog_repo(), {"commit", "-q", "-m", message});
        return true;
    }

    static void expect_fsck_clean(const fs::path& repo) {
        // Clean means exit status 0 and no "error" anywhere on standard error.
        const ProcessResult fsck = git_run(repo, {"fsck", "--no-progress"});
        EXPECT_EQ(fsck.exit_code, 0) << repo << ": " << fsck.stderr_text;
        EXPECT_THAT(fsck.stderr_text, ::testing::Not(::testing::HasSubstr("error"))) << repo;
    }
};

TEST_F(GitParityTest, InitGivesTheGitProgramsSettings) {
    history(lib_repo());
    program_init();
    // The same settings (the library writes them in another order).
    const auto settings = [](const fs::path& repo) {
        std::istringstream lines(git_text(repo, {"config", "--local", "--list"}));
        std::set<std::string> sorted;
        for (std::string line; std::getline(lines, line);) sorted.insert(line);
        return sorted;
    };
    EXPECT_EQ(settings(lib_repo()), settings(prog_repo()));
    // HEAD's branch, bareness and the index of a fresh repository must also agree.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"symbolic-ref", "HEAD"},
          {"rev-parse", "--is-bare-repository"}, {"ls-files"}}) {
        EXPECT_EQ(git_text(lib_repo(), args), git_text(prog_repo(), args)) << args[0];
    }
    // The library also writes the info/exclude file that git init creates.
    EXPECT_TRUE(fs::exists(lib_repo() / ".git" / "info" / "exclude"));
    expect_fsck_clean(lib_repo());
}

class GitParityStepsTest : public GitParityTest, public ::testing::WithParamInterface<bool> {};

// Line endings, modes, no final line feed, an empty file, a large file; with autocrlf set in the
// repository too, where both sides convert as the repository's settings say.
TEST_P(GitParityStepsTest, TheSameStepsGiveTheSameTrees) {
    // About 6000 CRLF-ended lines followed by LF-ended ones, so an autocrlf setting meets mixed
    // endings in one file.
    std::string large = "{\n";
    for (int i = 0; i < 6000; ++i) large += "  \"key-" + std::to_string(i) + "\": \"value value value\",\r\n";
    large += "  \"end\": true\n}\n";
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    // Six of the eight steps commit: 0 (the initial commit), 2, 3, 4 (only the executable bit
    // changes, which git records as mode 100755), 5 and 6. Steps 1 and 7 repeat their predecessor,
    // which gives the six reflog entries checked below.
    const std::vector<ParityStep> steps{
        {"{\n  \"a\": 1\n}\n", rw},
        {"{\n  \"a\": 1\n}\n", rw},  // unchanged: no commit
        {"{\r\n  \"a\": 2\r\n}\r\n", rw},
        {"{\"a\": 3}", rw | fs::perms::group_read},
        {"{\"a\": 3}", rw | fs::perms::owner_exec},  // the mode alone changes
        {"", rw},
        {large, rw},
        {large, rw},
    };
    auto lib = history(lib_repo());
    program_init();
    // The parameter sets core.autocrlf in both repositories before any step, so each side must
    // follow the repository's own setting.
    if (GetParam()) {
        git_run(lib_repo(), {"config", "core.autocrlf", "true"});
        git_run(prog_repo(), {"config", "core.autocrlf", "true"});
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        write_live(steps[i]);
        // The two sides write different messages, so trees and index entries (mode, blob id,
        // stage) are compared rather than commit ids.
        const bool by_library = lib->commit_copy(live().string(), BackupReason::manual).committed;
        const bool by_program = program_commit("step " + std::to_string(i));
        EXPECT_EQ(by_library, by_program) << "step " << i;
        EXPECT_EQ(git_text(lib_repo(), {"rev-parse", "HEAD^{tree}"}), git_text(prog_repo(), {"rev-parse", "HEAD^{tree}"}))
            << "step " << i;
        EXPECT_EQ(git_text(lib_repo(), {"ls-files", "-s"}), git_text(prog_repo(), {"ls-files", "-s"})) << "step " << i;
    }
    EXPECT_EQ(git_text(lib_repo(), {"rev-list", "--count", "HEAD"}), git_text(prog_repo(), {"rev-list", "--count", "HEAD"}));
    // Nothing pending in the library's work tree: its copy matches what it committed.
    EXPECT_EQ(git_text(lib_repo(), {"status", "--porcelain"}), "");
    EXPECT_EQ(git_text(lib_repo(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
              "Halvorn <backup@tarnwick-console.local>|Halvorn <backup@tarnwick-console.local>");
    EXPECT_THAT(git_text(lib_repo(), {"log", "-1", "--format=%B"}),
                ::testing::MatchesRegex(R"(Backup tarnwick\.json \(manual\) [-0-9T:.]+)"));
    // The reflog reads as the git program's: "commit (initial): ..." then "commit: ...".
    std::istringstream reflog(git_text(lib_repo(), {"reflog", "--format=%gs"}));
    std::vector<std::string> entries;
    // Cuts each subject at " Backup " so only git's prefix stays; newest entries come first, so
    // the initial commit is last.
    for (std::string line; std::getline(reflog, line);) entries.push_back(line.substr(0, line.find(" Backup ")));
    EXPECT_EQ(entries, std::vector<std::string>({"commit:", "commit:", "commit:", "commit:", "commit:", "commit (initial):"}));
    expect_fsck_clean(lib_repo());
}

INSTANTIATE_TEST_SUITE_P(Settings, GitParityStepsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "autocrlf" : "plain"; });

TEST_F(GitParityTest, AHistoryTheGitProgramMadeReadsAsGitReadsIt) {
    program_init();
    // Either stages new content or removes the file, leaving an empty tree; --allow-empty lets a
    // removal commit even when the tree is already empty.
    const auto commit = [&](const std::optional<std::string>& content, const std::string& message,
                            const std::string& date) {
        if (content) {
            write_bytes(prog_repo() / "tarnwick.json", *content);
            git_run(prog_repo(), {"add", "tarnwick.json"});
        } else {
            git_run(prog_repo(), {"rm", "-q", "--ignore-unmatch", "tarnwick.json"});
        }
        // Each commit gets its own committer date and offset, unset afterwards so later git runs
        // use the clock again.
        env_.set("GIT_COMMITTER_DATE", date);
        // The message comes on standard input and --cleanup=verbatim keeps it exactly, so leading
        // blank lines, trailing spaces and a missing final line feed reach the commit.
        git_run(prog_repo(), {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-F", "-"}, message);
        env_.unset("GIT_COMMITTER_DATE");
    };
    commit("{\"v\": 1}\n", "plain subject\n", "2024-01-02T03:04:05 +0000");
    commit("{\"v\": 2}\n", "with | pipes | inside\n\nbody\n", "2024-01-02T04:04:05 -0130");
    commit(std::nullopt, "file removed: the empty tree\n", "2024-01-02T05:04:05 +0545");
    commit(std::nullopt, "\n\n  leading blank lines  \n", "2024-01-02T06:04:05 +0100");
    commit("{\"v\": 3}\r\n", "two lines  \n  of one paragraph\t\n\nbody\n", "2024-01-02T07:04:05 -0800");
    commit("{\"v\": 3}\r\n", "Ünïcode ✓ and no final line feed", "2024-01-02T08:04:05 +0000");
    git_run(prog_repo(), {"gc", "-q"});  // packed objects and refs, as an old repository has

    auto lib = history(prog_repo());
    // value_or(-1) turns a failed count into a number that cannot match git's.
    ASSERT_EQ(std::to_string(lib->count_commits().value_or(-1)), git_text(prog_repo(), {"rev-list", "--count", "HEAD"}));
    // Windows over six commits: the whole history, a middle slice, {5, 10} giving one commit, and
    // {9, 1} starting past the end, which must give nothing on both sides.
    for (const auto& [skip, count] : std::vector<std::pair<int, int>>{{0, 100}, {2, 3}, {5, 10}, {9, 1}}) {
        std::string listed;
        for (const CommitEntry& entry : lib->list_commits(skip, count)) {
            // Same fields and separators as git's %H|%s|%ci, so message must be git's subject (the
            // first paragraph as one line) and date the committer date with its offset.
            listed += entry.sha + "|" + entry.message + "|" + entry.date + "\n";
        }
        EXPECT_EQ(trim(listed), git_text(prog_repo(), {"log", "--skip=" + std::to_string(skip), "-n" + std::to_string(count),
                                                      "--format=%H|%s|%ci"}))
            << skip << " " << count;
    }
    std::vector<std::string> names;
    for (const CommitEntry& entry : lib->list_commits(0, 100)) {
        const ProcessResult file = git_run(prog_repo(), {"cat-file", "blob", entry.sha + ":tarnwick.json"});
        // A commit whose tree lacks tarnwick.json must give no content, not an empty string.
        EXPECT_EQ(lib->file_at(entry.sha), file.exit_code == 0 ? std::optional(file.stdout_text) : std::nullopt);
        const ProcessResult parent = git_run(prog_repo(), {"rev-parse", "--verify", "-q", entry.sha + "^1"});
        // The root commit has no first parent, so rev-parse fails and nullopt is expected.
        EXPECT_EQ(lib->first_parent(entry.sha), parent.exit_code == 0 ? std::optional(trim(parent.stdout_text)) : std::nullopt);
        // Three names per commit, some of which resolve to nothing (the root's parent, a file
        // absent from a tree), checked in one batch.
        for (const char* suffix : {":tarnwick.json", "^1", "^1:tarnwick.json"}) names.push_back(entry.sha + suffix);
    }
    std::string batch;
    for (const std::string& name : names) batch += name + "\n";
    std::istringstream expected(git_run(prog_repo(), {"cat-file", "--batch-check"}, batch).stdout_text);
    // --batch-check answers one line per name, in order: "<id> <type> <size>" for an object, or
    // "<name> missing"; these names hold no space, so a missing line's text after its first space
    // is "missing".
    for (const auto& object : lib->describe_objects(names)) {
        std::string line;
        std::getline(expected, line);
        EXPECT_EQ(object ? object->id + " " + object->type + " " + std::to_string(object->size) : line.substr(line.find(' ') + 1),
                  object ? line : "missing");
    }

    // The next change goes on top of that history, and git reads all of it.
    write_bytes(live(), "{\"v\": 4}\n");
    // The seventh commit goes onto the packed history; git must count it, find the work tree clean
    // and pass fsck.
    EXPECT_TRUE(lib->commit_copy(live().string(), BackupReason::scheduled_check).committed);
    EXPECT_EQ(git_text(prog_repo(), {"rev-list", "--count", "HEAD"}), "7");
    EXPECT_EQ(git_text(prog_repo(), {"status", "--porcelain"}), "");
    expect_fsck_clean(prog_repo());
}

TEST_F(GitParityTest, CommitIdsResolveAsTheGitProgramResolvesThem) {
    auto lib = history(lib_repo());
    write_bytes(live(), "{}\n");
    lib->commit_copy(live().string(), BackupReason::manual);
    // Enough blobs that some share their first four digits: an ambiguous abbreviation.
    std::string paths;
    // With 1500 objects over 65536 four-digit prefixes, about 17 pairs share a prefix on average
    // (1500² / (2·65536)), so an ambiguous one is near certain; the ASSERT stops the test if none
    // turns up.
    for (int i = 0; i < 1500; ++i) {
        write_bytes(home_ / "blobs" / std::to_string(i), std::to_string(i));
        paths += (home_ / "blobs" / std::to_string(i)).string() + "\n";
    }
    git_run(lib_repo(), {"hash-object", "-w", "--stdin-paths"}, paths);
    std::map<std::string, int> by_prefix;
    std::istringstream all(git_run(lib_repo(), {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}).stdout_text);
    for (std::string id; std::getline(all, id);) ++by_prefix[id.substr(0, 4)];
    std::string ambiguous;
    for (const auto& [prefix, count] : by_prefix) {
        if (count > 1) ambiguous = prefix;
    }
    ASSERT_FALSE(ambiguous.empty());

    const std::string head = git_text(lib_repo(), {"rev-parse", "HEAD"});
    std::string upper = head;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Full, short and uppercase forms of HEAD, an ambiguous prefix, tree and blob ids, literal
    // probes, and one digit too many. Each must resolve only where git calls the object a commit,
    // and then to git's full id.
    for (const std::string& id : {head, head.substr(0, 7), head.substr(0, 4), upper, upper.substr(0, 9), ambiguous,
                                  git_text(lib_repo(), {"rev-parse", "HEAD^{tree}"}),
                                  git_text(lib_repo(), {"rev-parse", "HEAD:tarnwick.json"}), std::string("0000"),
                                  std::string(40, 'a'), head + "0"}) {
        const ProcessResult type = git_run(lib_repo(), {"cat-file", "-t", id});
        const bool is_commit = type.exit_code == 0 && trim(type.stdout_text) == "commit";
        EXPECT_EQ(lib->resolve_commit(id), is_commit ? std::optional(git_text(lib_repo(), {"rev-parse", id})) : std::nullopt)
            << id;
    }
}

TEST_F(GitParityTest, ResetAndSideRefsMatchTheGitProgram) {
    auto lib = history(lib_repo());
    for (int i = 1; i <= 3; ++i) {
        write_bytes(live(), "{\"v\": " + std::to_string(i) + "}\n");
        lib->commit_copy(live().string(), BackupReason::manual);
    }
    // Both sides start the reset from identical repositories, and the library is reopened on its
    // own.
    fs::copy(lib_repo(), prog_repo(), fs::copy_options::recursive);
    lib.reset();

    lib = history(lib_repo());
    // After both move HEAD back one commit, ORIG_HEAD, the reflog subject, the index, the status
    // and the copied file must agree.
    lib->reset_hard("HEAD~1");
    git_run(prog_repo(), {"reset", "-q", "--hard", "HEAD~1"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"rev-parse", "HEAD"}, {"rev-parse", "ORIG_HEAD"}, {"reflog", "-1", "--format=%gs"},
          {"ls-files", "-s"}, {"status", "--porcelain"}}) {
        EXPECT_EQ(git_text(lib_repo(), args), git_text(prog_repo(), args)) << args[0];
    }
    EXPECT_EQ(read_bytes(lib_repo() / "tarnwick.json"), read_bytes(prog_repo() / "tarnwick.json"));

    write_bytes(live(), "{\"unrecorded\": true}\r\n");
    const std::string message = "Unrecorded tarnwick.json kept";
    EXPECT_EQ(lib->commit_to_side_ref(live().string(), "refs/unrecorded/x", message), "refs/unrecorded/x");
    // A second commit to an existing side ref goes to a new name with "-2" appended, which is
    // returned.
    EXPECT_EQ(lib->commit_to_side_ref(live().string(), "refs/unrecorded/x", message), "refs/unrecorded/x-2");
    // The program builds the same side commit by hand: raw bytes without filters (CRLF kept), a
    // tree with one 100644 entry, HEAD as parent. Dates differ, so tree, parents, message and
    // author are compared.
    const std::string blob = git_text(prog_repo(), {"hash-object", "-w", "--no-filters", "--", live().string()});
    const std::string made = trim(git_run(prog_repo(), {"mktree"}, "100644 blob " + blob + "\ttarnwick.json\n").stdout_text);
    const std::string commit = git_text(prog_repo(), {"commit-tree", "-p", "HEAD", "-m", message, made});
    git_run(prog_repo(), {"update-ref", "refs/unrecorded/x", commit});
    for (const char* format : {"%T", "%P", "%B", "%an <%ae>"}) {
        EXPECT_EQ(git_text(lib_repo(), {"log", "-1", std::string("--format=") + format, "refs/unrecorded/x"}),
                  git_text(prog_repo(), {"log", "-1", std::string("--format=") + format, "refs/unrecorded/x"}))
            << format;
    }
    // Writing side refs leaves HEAD where the reset put it.
    EXPECT_EQ(git_text(lib_repo(), {"rev-parse", "HEAD"}), git_text(prog_repo(), {"rev-parse", "HEAD"}));
    // blob_id_of_file hashes the file's raw bytes, as hash-object --no-filters does.
    EXPECT_EQ(lib->blob_id_of_file(live().string()), blob);
    expect_fsck_clean(lib_repo());
}

TEST_F(GitParityTest, ACopyThatIsNotARegularFileIsReplacedWithoutWaitingOnIt) {
    auto lib = history(lib_repo());
    write_bytes(live(), "{\"v\": 1}\n");
    EXPECT_TRUE(lib->commit_copy(live().string(), BackupReason::manual).committed);
    // A pipe in the copy's place would hold the store until somebody wrote to it.
    const fs::path copy = lib_repo() / "tarnwick.json";
    fs::remove(copy);
    // A named pipe takes the copy's place; the commit must still succeed and leave a regular file,
    // and symlink_status checks the entry itself without following a link.
    ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
    write_bytes(live(), "{\"v\": 2}\n");
    EXPECT_TRUE(lib->commit_copy(live().string(), BackupReason::manual).committed);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    // git_text trims, so the committed content compares without its final line feed.
    EXPECT_EQ(git_text(lib_repo(), {"show", "HEAD:tarnwick.json"}), "{\"v\": 2}");
    expect_fsck_clean(lib_repo());
}

TEST_F(GitParityTest, AChangeCutShortByAKillLeavesNothingThatBlocksTheNext) {
    auto lib = history(lib_repo());
    write_bytes(live(), "{\"v\": 1}\n");
    lib->commit_copy(live().string(), BackupReason::manual);
    const fs::path git_dir = lib_repo() / ".git";
    // What a server killed in the middle of a commit leaves: its marker, git's locks, a
    // temporary object.
    write_bytes(git_dir / GitChangeMarker::FILE_NAME, "4242\n");
    for (const fs::path& left : {git_dir / "index.lock", git_dir / "refs" / "heads" / "master.lock",
                                 git_dir / "objects" / "tmp_object_git2_a1b2c3"}) {
        write_bytes(left, "partial");
    }
    LogCapture logs;
    write_bytes(live(), "{\"v\": 2}\n");
    // The commit must succeed over these leftovers and log where they came from.
    EXPECT_TRUE(lib->commit_copy(live().string(), BackupReason::manual).committed);
    EXPECT_TRUE(logs.contains("left by an interrupted change")) << logs.text();
    std::set<std::string> left_over;
    // Walks the whole .git tree: any .lock file, tmp_object file or marker that still has content
    // counts as left over.
    for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
        const std::string name = entry.path().filename().string();
        // The marker stays, emptied: an empty marker says that no change is under way.
        const bool marker_with_content = name == GitChangeMarker::FILE_NAME && fs::file_size(entry.path()) > 0;
        if (name.ends_with(".lock") || name.starts_with("tmp_object") || marker_with_content) left_over.insert(name);
    }
    EXPECT_EQ(left_over, std::set<std::string>{});
    // Both commits are there: clearing the leftovers kept the earlier history.
    EXPECT_EQ(git_text(lib_repo(), {"rev-list", "--count", "HEAD"}), "2");
    EXPECT_EQ(git_text(lib_repo(), {"status", "--porcelain"}), "");
    expect_fsck_clean(lib_repo());
}

}  // namespace
}  // namespace tc::testing
