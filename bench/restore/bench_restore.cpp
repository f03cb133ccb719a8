// The store's restore, git rollback, a commit-list page deep in a 1000-commit history and the
// diff source (a commit's file beside its parent's), each against the git program running the
// commands the same step needs, alone in the same process ("floor"). The ratio is the store
// operation's median time over its floor's median time; the goal is at most 0.2.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/config_manager/config_manager.hpp"
#include "utils/child_process.hpp"
#include "utils/json_io.hpp"
#include "utils/logging.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Commits per repository; also sets the deep commit (HEAD~500) and the deep page (99).
constexpr int HISTORY = 1000;
// An odd count, so median_ms picks a true middle: index 7 of 15 sorted times.
constexpr int REPEATS = 15;

// Distinct content for each n, so every commit changes the file: version(3) is {"models":
// {"providers": {"vorqa": {"models": ["3"]}}}, "v": 3}.
std::string version(int n) {
    return R"({"models": {"providers": {"vorqa": {"models": [")" + std::to_string(n) + R"("]}}}, "v": )" +
           std::to_string(n) + "}";
}

// Runs git -C <repo> with `input` on stdin; any non-zero exit prints the command and its stderr
// and ends the process with status 1, so callers only ever see stdout.
std::string git(const std::string& repo, std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {"git", "-C", repo});
    tc::ProcessOptions options;
    options.stdin_data = input;
    const tc::ProcessResult result = tc::run_process(args, options);
    if (result.exit_code != 0) {
        std::fprintf(stderr, "%s failed: %s\n", tc::describe_command(args).c_str(), result.stderr_text.c_str());
        std::exit(1);
    }
    return result.stdout_text;
}

// HISTORY commits of tarnwick.json written in one fast-import stream.
void make_history(const std::string& repo) {
    git(repo, {"init", "-q"});
    git(repo, {"config", "user.name", "bench"});
    git(repo, {"config", "user.email", "bench@example.invalid"});
    std::string stream;
    for (int n = 1; n <= HISTORY; ++n) {
        const std::string content = version(n);
        // Each commit is one second after the previous one, all on refs/heads/master; the message
        // is delimited by the EOF marker.
        stream += "commit refs/heads/master\ncommitter bench <bench@example.invalid> " + std::to_string(1700000000 + n) +
                  " +0000\ndata <<EOF\nBackup tarnwick.json (manual) " + std::to_string(n) + "\nEOF\n";
        // Inline file data is framed by its exact byte count, hence content.size().
        stream += "M 100644 inline tarnwick.json\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    // fast-import only writes objects and the ref; the checkout puts HEAD on master whatever the
    // initial branch name, and the hard reset fills index and work tree.
    git(repo, {"fast-import", "--quiet"}, stream);
    git(repo, {"checkout", "-q", "master"});
    git(repo, {"reset", "-q", "--hard"});
}

double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < REPEATS; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With REPEATS at 15 this is the eighth fastest time.
    return times[times.size() / 2];
}

void report(const char* name, double store_ms, double floor_ms) {
    std::printf("%-28s store %8.2f ms   git floor %8.2f ms   ratio %.3f (goal <= 0.2)\n", name, store_ms, floor_ms,
                store_ms / floor_ms);
}

// The store's synchronous operations, called on this thread: the bench runs no event loop,
// so the store has no lane and the operations time the store's own work.
class BenchStore : public tc::ConfigManager {
public:
    using ConfigManager::ConfigManager;
    using ConfigManager::_rollback_to_previous_git_commit;
    using ConfigManager::get_commit_file;
    using ConfigManager::get_commit_list;
    using ConfigManager::restore_to_commit;
};

}  // namespace

int main() {
    tc::log::init();
    // Only warnings and above are emitted, so log output stays out of the timed loops.
    spdlog::set_level(spdlog::level::warn);
    // mkdtemp replaces the XXXXXX in place, so `pattern` then names the created directory.
    char pattern[] = "/tmp/tc-bench-restore-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path work(pattern);
    const std::string repo = (work / "backup").string();
    const std::string floor_repo = (work / "floor").string();
    fs::create_directories(repo);
    fs::create_directories(floor_repo);
    // Two identical histories: store operations and floor commands each change their own
    // repository, so both sides start equal.
    make_history(repo);
    make_history(floor_repo);
    ::setenv("HOME", work.c_str(), 1);
    ::setenv("TARNWICK_CONF_BACKUP_DIR", repo.c_str(), 1);
    const fs::path live = work / ".tarnwick" / "tarnwick.json";
    fs::create_directories(live.parent_path());
    // The live file starts equal to the newest commit's content.
    tc::json_io::write_file_atomic(live, version(HISTORY));
    std::printf("history: %d commits\n", HISTORY);

    {
        // Scoped so the store is destroyed before the directory is removed at the end.
        BenchStore store(live.string());
        const auto run_floor = [&](std::vector<std::vector<std::string>> commands) {
            for (auto& args : commands) git(floor_repo, args);
        };
        // HEAD is commit 1000, so this is commit 500; substr(0, 40) drops rev-parse's trailing
        // newline from the 40-hex SHA.
        const std::string deep = git(repo, {"rev-parse", "HEAD~" + std::to_string(HISTORY / 2)}).substr(0, 40);
        const std::string shallow = git(repo, {"rev-parse", "HEAD~1"}).substr(0, 40);
        // Shared by all lambdas: each call toggles it, so consecutive runs alternate between the
        // deep and the shallow commit.
        bool flip = false;
        const double restore_ms = median_ms([&] {
            flip = !flip;
            if (!store.restore_to_commit(flip ? deep : shallow).success) std::exit(1);
        });
        const double restore_floor = median_ms([&] {
            flip = !flip;
            const std::string sha = flip ? deep : shallow;
            run_floor({{"config", "user.name", "bench"}, {"config", "user.email", "bench@example.invalid"},
                       {"cat-file", "-t", sha}, {"show", sha + ":tarnwick.json"}});
        });
        report("restore_to_commit", restore_ms, restore_floor);

        // Page 99 of ten: the floor reaches it by skipping (99 - 1) * 10 = 980 commits.
        const std::int64_t page = HISTORY / 10 - 1;
        const double list_ms = median_ms([&] {
            // Exits unless the page holds exactly ten commits.
            if (store.get_commit_list(page, 10).commits.size() != 10) std::exit(1);
        });
        const double list_floor = median_ms([&] {
            run_floor({{"config", "user.name", "bench"}, {"config", "user.email", "bench@example.invalid"},
                       {"rev-list", "--count", "HEAD"},
                       {"log", "--skip=" + std::to_string((page - 1) * 10), "-n10", "--format=%H|%s|%ci"}});
        });
        report("get_commit_list (deep page)", list_ms, list_floor);

        const double diff_ms = median_ms([&] {
            flip = !flip;
            if (!store.get_commit_file(flip ? deep : shallow)) std::exit(1);
        });
        const double diff_floor = median_ms([&] {
            flip = !flip;
            const std::string sha = flip ? deep : shallow;
            // Object type check, parent lookup, then the file's blob in the commit and in its
            // parent.
            run_floor({{"config", "user.name", "bench"}, {"config", "user.email", "bench@example.invalid"},
                       {"cat-file", "-t", sha}, {"rev-list", "--parents", "-n", "1", sha},
                       {"cat-file", "blob", sha + ":tarnwick.json"}, {"cat-file", "blob", sha + "^:tarnwick.json"}});
        });
        report("commit file (diff source)", diff_ms, diff_floor);

        // Each rollback drops one commit, in both repositories alike.
        const double rollback_ms = median_ms([&] {
            // Any failed rollback ends the bench with status 1.
            if (!store._rollback_to_previous_git_commit().success) std::exit(1);
        });
        const double rollback_floor = median_ms([&] {
            // Each floor run resets one commit back, so after 15 repeats the floor repository is
            // 15 commits shorter.
            run_floor({{"config", "user.name", "bench"}, {"config", "user.email", "bench@example.invalid"},
                       {"rev-list", "--count", "HEAD"}, {"rev-parse", "HEAD"}, {"reset", "--hard", "HEAD~1"},
                       {"rev-parse", "HEAD"}});
        });
        report("rollback", rollback_ms, rollback_floor);
    }
    // Removes both repositories and the live file with the whole work directory.
    fs::remove_all(work);
    return 0;
}
