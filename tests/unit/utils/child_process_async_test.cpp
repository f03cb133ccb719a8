// Children awaited on the event loop: results, big outputs, no thread held while they run,
// and the stop that ends them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "temp_dir.hpp"
#include "utils/child_process_async.hpp"

namespace tc {
namespace {

using namespace std::chrono_literals;

async::Task<ProcessResult> shell_on_loop(async::EventLoop& loop, const std::string& script,
                                         const ProcessOptions& options) {
    const std::vector<std::string> argv{"sh", "-c", script};
    co_return co_await run_process_async(loop, argv, options);
}

// Runs the scripts side by side on one fresh loop and returns their results in order.
std::vector<ProcessResult> run_all(const std::vector<std::string>& scripts, const ProcessOptions& options = {},
                                   async::EventLoop* shared_loop = nullptr) {
    async::EventLoop own_loop(1);
    async::EventLoop& loop = shared_loop ? *shared_loop : own_loop;
    std::vector<ProcessResult> results(scripts.size());
    std::vector<std::exception_ptr> failures(scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        loop.spawn(shell_on_loop(loop, scripts[i], options),
                   [&, i](std::exception_ptr failure, std::optional<ProcessResult> result) {
                       failures[i] = failure;
                       if (result) results[i] = std::move(*result);
                   });
    }
    loop.run();
    for (auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return results;
}

ProcessResult run_one(const std::string& script, const ProcessOptions& options = {}) {
    return run_all({script}, options).at(0);
}

// Whether `condition` turns false within two seconds.
template <class Condition>
bool eventually_false(Condition condition) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (!condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunProcessAsync, ReportsStatusSignalAndBothStreams) {
    struct Case {
        std::string script;
        int exit_code;
        int signal;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"true", 0, 0, "", ""},
        {"printf 'out\\n'; printf 'err\\n' >&2; exit 3", 3, 0, "out\n", "err\n"},
        {"printf partial; kill -9 $$", -1, SIGKILL, "partial", ""},
        {"kill -TERM $$", -1, SIGTERM, "", ""},
    };
    std::vector<std::string> scripts;
    for (const auto& c : cases) scripts.push_back(c.script);
    const auto results = run_all(scripts);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i].exit_code, cases[i].exit_code) << cases[i].script;
        EXPECT_EQ(results[i].signal, cases[i].signal) << cases[i].script;
        EXPECT_EQ(results[i].stdout_text, cases[i].out) << cases[i].script;
        EXPECT_EQ(results[i].stderr_text, cases[i].err) << cases[i].script;
    }
}

// Far more than a pipe holds, on both streams at once, so both must be drained while waiting.
TEST(RunProcessAsync, LargeOutputOnBothStreamsAndTheKeptLimit) {
    const std::string script = "yes out | head -c 5000000 & yes err | head -c 5000000 >&2; wait";
    const ProcessResult full = run_one(script);
    EXPECT_EQ(full.exit_code, 0);
    EXPECT_EQ(full.stdout_text.size(), 5000000u);
    EXPECT_EQ(full.stderr_text.size(), 5000000u);
    EXPECT_EQ(full.stdout_text.substr(0, 8), "out\nout\n");

    ProcessOptions limited;
    limited.max_output_bytes = 1000;
    const ProcessResult kept = run_one(script, limited);
    EXPECT_EQ(kept.exit_code, 0);  // read to the end, so the writer was never blocked
    EXPECT_EQ(kept.stdout_text, full.stdout_text.substr(0, 1000));
    EXPECT_EQ(kept.stdout_dropped, 4999000u);
    EXPECT_EQ(kept.stderr_dropped, 4999000u);
}

TEST(RunProcessAsync, InputIsDevNullAndNoOtherDescriptorIsInherited) {
    const int plain = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_EQ(::dup2(plain, 57), 57);
    const ProcessResult result = run_one("readlink /proc/self/fd/0; ls /proc/self/fd");
    ::close(57);
    ::close(plain);
    std::istringstream lines(result.stdout_text);
    std::string input;
    std::getline(lines, input);
    EXPECT_EQ(input, "/dev/null");
    std::set<std::string> descriptors;
    for (std::string line; std::getline(lines, line);) descriptors.insert(line);
    // 3 is the directory that ls itself opens to list the folder.
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"})) << result.stdout_text;
}

TEST(RunProcessAsync, MissingProgramAndUnsupportedOptionsThrow) {
    // A loop runs once: each attempt gets its own.
    auto run = [](std::vector<std::string> argv, ProcessOptions options) {
        async::EventLoop loop(1);
        std::exception_ptr failure;
        auto task = [](async::EventLoop& l, const std::vector<std::string>& a,
                       const ProcessOptions& o) -> async::Task<ProcessResult> {
            co_return co_await run_process_async(l, a, o);
        };
        loop.spawn(task(loop, argv, options),
                   [&](std::exception_ptr e, std::optional<ProcessResult>) { failure = e; });
        loop.run();
        return failure;
    };
    try {
        std::rethrow_exception(run({"tc-no-such-program"}, {}));
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    ProcessOptions with_input;
    with_input.stdin_data = "x";
    EXPECT_THROW(std::rethrow_exception(run({"true"}, with_input)), std::invalid_argument);
}

// Eight children that can only end once all eight run, and a blocking job that releases
// them on a pool of one thread: a child that held a thread would deadlock this.
TEST(RunProcessAsync, ChildrenWaitSideBySideWithoutHoldingThreads) {
    testing::TempDir dir;
    const std::string gate = (dir / "go").string();
    std::vector<std::string> scripts;
    for (int i = 0; i < 8; ++i) {
        scripts.push_back("touch '" + (dir / ("started-" + std::to_string(i))).string() + "'; while [ ! -e '" + gate +
                          "' ]; do sleep 0.01; done; echo " + std::to_string(i));
    }
    async::EventLoop loop(1);
    auto release = [&] {
        auto started = [&] {
            int count = 0;
            for (int i = 0; i < 8; ++i) count += std::filesystem::exists(dir / ("started-" + std::to_string(i)));
            return count;
        };
        while (started() < 8) std::this_thread::sleep_for(5ms);
        std::ofstream(gate).put('x');
        return true;
    };
    auto releaser = [](async::EventLoop& l, decltype(release)& job) -> async::Task<void> {
        co_await l.run_blocking(job);
    };
    loop.spawn(releaser(loop, release));
    const auto results = run_all(scripts, {}, &loop);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].stdout_text, std::to_string(i) + "\n");
}

// Processes that a command leaves behind holding its output pipes (as a started daemon
// may); each writes its pid to a file of its own and is killed when the test ends.
class LeftBehind {
public:
    // A shell command that runs `command` in a child shell holding the inherited stdout and
    // stderr, in a session of its own or in the command's group.
    std::string start(const std::string& command, bool own_session) {
        const std::string pid_file = (dir_ / ("left-" + std::to_string(pid_files_.size()))).string();
        pid_files_.push_back(pid_file);
        const std::string inner = "echo $$ > \"" + pid_file + "\"; exec " + command;
        return std::string(own_session ? "setsid " : "") + "sh -c '" + inner + "' &";
    }

    // The pids written so far (waits a little for the files: the writers start in the background).
    std::vector<pid_t> pids() const {
        std::vector<pid_t> found;
        for (const auto& file : pid_files_) {
            for (int attempt = 0; attempt < 200 && !std::filesystem::exists(file); ++attempt) {
                std::this_thread::sleep_for(10ms);
            }
            pid_t pid = 0;
            std::ifstream(file) >> pid;
            if (pid > 0) found.push_back(pid);
        }
        return found;
    }

    ~LeftBehind() {
        for (pid_t pid : pids()) ::kill(pid, SIGKILL);
    }

private:
    testing::TempDir dir_;
    std::vector<std::string> pid_files_;
};

// A command whose descendant keeps the output pipes open returns once the grace after its
// exit has passed, with all its own output (also what it wrote just before exiting), and
// the descendant keeps running.
TEST(RunProcessAsync, ReturnsWhenADescendantKeepsTheOutputPipesOpen) {
    LeftBehind left;
    struct Case {
        std::string script;
        std::string out;
        std::size_t err_size;
    };
    const std::vector<Case> cases = {
        {"echo before; " + left.start("sleep 30", true) + " echo after", "before\nafter\n", 0},
        {"echo before; " + left.start("sleep 30", false) + " echo after", "before\nafter\n", 0},
        // Far more than the pipe holds, on both streams, then the exit at once.
        {left.start("sleep 30", true) + " head -c 3000000 /dev/zero >&2; echo last", "last\n", 3000000},
    };
    std::vector<std::string> scripts;
    for (const auto& c : cases) scripts.push_back(c.script);

    const auto started = std::chrono::steady_clock::now();
    const auto results = run_all(scripts);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // not the 30 s of the sleeps
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << cases[i].script;
        EXPECT_EQ(results[i].signal, 0) << cases[i].script;
        EXPECT_EQ(results[i].stdout_text, cases[i].out) << cases[i].script;
        EXPECT_EQ(results[i].stderr_text.size(), cases[i].err_size) << cases[i].script;
    }
    const auto pids = left.pids();
    ASSERT_EQ(pids.size(), cases.size());
    for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << "the descendant was not left running";
}

// A descendant that writes without pause keeps the loop busy but cannot hold the result
// back past the grace; past the kept limit its output is counted, not stored.
TEST(RunProcessAsync, ReturnsWhenADescendantNeverStopsWriting) {
    LeftBehind left;
    ProcessOptions limited;
    limited.max_output_bytes = 1000;
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = run_one("echo before; " + left.start("yes", true) + " true", limited);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text.substr(0, 7), "before\n");
    EXPECT_EQ(result.stdout_text.size(), 1000u);
    EXPECT_GT(result.stdout_dropped, 0u);
}

// Alive and not a zombie (a container's first process may never reap orphans).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 200 && !std::filesystem::exists(file); ++attempt) std::this_thread::sleep_for(10ms);
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

ProcessOptions limited(std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
    ProcessOptions options;
    options.timeout = timeout;
    options.stop_grace = grace;
    return options;
}

// Past the time limit the group gets SIGTERM; one that ignores it gets SIGKILL after the
// grace. What was written before stays; a command that ends in time is not marked.
TEST(RunProcessAsync, TimeLimitEndsTheGroupTermThenKill) {
    auto timed = [](const std::string& script, const ProcessOptions& options) {
        const auto started = std::chrono::steady_clock::now();
        ProcessResult result = run_one(script, options);
        return std::make_pair(result, std::chrono::steady_clock::now() - started);
    };
    const auto [term, term_took] = timed("echo before; sleep 60", limited(1000ms, 10s));
    EXPECT_TRUE(term.timed_out);
    EXPECT_EQ(term.signal, SIGTERM);
    EXPECT_EQ(term.stdout_text, "before\n");
    EXPECT_GE(term_took, 1000ms);
    EXPECT_LT(term_took, 8s);  // not the grace: the group ended at SIGTERM

    const auto [kill, kill_took] = timed("trap '' TERM; echo deaf; sleep 60", limited(1000ms, 400ms));
    EXPECT_TRUE(kill.timed_out);
    EXPECT_EQ(kill.signal, SIGKILL);
    EXPECT_EQ(kill.stdout_text, "deaf\n");
    EXPECT_GE(kill_took, 1400ms);
    EXPECT_LT(kill_took, 8s);

    const auto [at_once, at_once_took] = timed("trap '' TERM; sleep 60", limited(200ms, 0ms));
    EXPECT_TRUE(at_once.timed_out);
    EXPECT_EQ(at_once.signal, SIGKILL);
    EXPECT_LT(at_once_took, 8s);

    const auto [in_time, in_time_took] = timed("echo quick", limited(5000ms, 100ms));
    EXPECT_FALSE(in_time.timed_out);
    EXPECT_EQ(in_time.exit_code, 0);
    EXPECT_EQ(in_time.stdout_text, "quick\n");
}

// A member of the group that outlives its leader (deaf to SIGTERM, holding the pipes or
// not) is killed too: nothing of a timed-out command is left.
TEST(RunProcessAsync, TimeLimitLeavesNoMemberOfTheGroup) {
    testing::TempDir dir;
    for (const bool holds_pipes : {true, false}) {
        const std::string pid_file = (dir / (holds_pipes ? "holding" : "closed")).string();
        const std::string member = std::string("sh -c 'trap \"\" TERM; exec sleep 60' ") +
                                   (holds_pipes ? "" : ">/dev/null 2>&1 ") + "& echo $! > '" + pid_file + "'; wait";
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = run_one(member, limited(1000ms, 500ms));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(result.timed_out) << holds_pipes;
        EXPECT_EQ(result.signal, SIGTERM) << holds_pipes;  // the leader itself heeded it
        EXPECT_LT(took, 8s) << holds_pipes;
        const pid_t pid = read_pid(pid_file);
        ASSERT_GT(pid, 0) << holds_pipes;
        EXPECT_TRUE(eventually_false([pid] { return running(pid); })) << holds_pipes << " " << pid;
        if (running(pid)) ::kill(pid, SIGKILL);
    }
}

// Two children, one of them deaf to SIGTERM, ended by the stop; afterwards nothing starts.
bool stop_ends_children_term_then_kill() {
    async::EventLoop loop(1);
    const ProcessOptions none;
    std::vector<ProcessResult> results(2);
    const std::vector<std::string> scripts = {"sleep 60", "trap '' TERM; sleep 60"};
    for (std::size_t i = 0; i < 2; ++i) {
        loop.spawn(shell_on_loop(loop, scripts[i], none), [&, i](std::exception_ptr, std::optional<ProcessResult> r) {
            if (r) results[i] = *r;
        });
    }
    auto stop_soon = [](async::EventLoop& l) -> async::Task<void> {
        co_await l.sleep(300ms);
        end_running_children(l, 300ms);
    };
    loop.spawn(stop_soon(loop));
    loop.run();

    std::exception_ptr refused;
    async::EventLoop after_stop(1);
    const std::string harmless = "true";
    after_stop.spawn(shell_on_loop(after_stop, harmless, none),
                     [&](std::exception_ptr e, std::optional<ProcessResult>) { refused = e; });
    after_stop.run();
    return results[0].signal == SIGTERM && results[1].signal == SIGKILL && refused;
}

// In a forked process: the stop makes the registry refuse new children for good.
TEST(RunProcessAsyncDeathTest, StopEndsRunningChildrenTermThenKill) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(stop_ends_children_term_then_kill() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tc
