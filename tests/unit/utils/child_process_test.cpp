/*
 * Exercises run_process and describe_command. run_process takes an argument vector and
 * ProcessOptions (stdin data, environment edits, working directory, timeout) and returns a
 * ProcessResult with both captured streams, the exit code, the terminating signal and a timeout
 * flag. shell wraps it to run an sh -c script. The tests cover draining and feeding pipes at the
 * same time, environment edits and PATH lookup in the child, start-up failures thrown as
 * std::system_error, killing a whole process group on timeout, descriptor and signal-state
 * isolation, and calls from several threads at once.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/child_process.hpp"
#include "temp_dir.hpp"

namespace tc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Running the script through sh -c lets tests use redirection, $$ and background jobs.
ProcessResult shell(const std::string& script, const ProcessOptions& options = {}) {
    return run_process({"sh", "-c", script}, options);
}

TEST(RunProcess, ReportsExitStatusAndSignal) {
    struct Case {
        std::string script;
        int exit_code;
        int signal;
    };
    // A normal exit reports signal 0, and a death by signal reports exit_code -1 plus the signal
    // number. kill on $$ hits the shell itself, so kill -9 yields {-1, SIGKILL}.
    const Case cases[] = {{"true", 0, 0}, {"exit 3", 3, 0}, {"exit 255", 255, 0}, {"kill -9 $$", -1, SIGKILL},
                          {"kill -TERM $$", -1, SIGTERM}};
    for (const auto& c : cases) {
        const ProcessResult result = shell(c.script);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(result.signal, c.signal) << c.script;
        EXPECT_FALSE(result.timed_out);
    }
}

TEST(RunProcess, CapturesBothStreams) {
    const ProcessResult result = shell("printf 'out\\n'; printf 'err\\n' >&2; exit 2");
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text, "err\n");
    EXPECT_EQ(result.exit_code, 2);
}

// Far more than a pipe holds, on both streams at once: a reader that takes one stream
// at a time would deadlock here.
TEST(RunProcess, LargeOutputOnBothStreamsAtOnce) {
    // 3000000 bytes are exactly 750000 lines of "out\n" and 2000000 are 500000 lines of "err\n",
    // so an exact size shows that no bytes were lost or duplicated. wait keeps the shell alive
    // until the background pipeline finishes.
    const ProcessResult result =
        shell("yes out | head -c 3000000 & yes err | head -c 2000000 >&2; wait");
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.stdout_text.size(), 3000000u);
    ASSERT_EQ(result.stderr_text.size(), 2000000u);
    EXPECT_EQ(result.stdout_text.substr(0, 8), "out\nout\n");
    EXPECT_EQ(result.stderr_text.substr(0, 8), "err\nerr\n");
}

TEST(RunProcess, FeedsStandardInput) {
    ProcessOptions options;
    options.stdin_data.resize(2000000);
    // Input cycles through a to z and is far more than a pipe holds. cat echoes as it reads, so
    // run_process must write stdin while it drains stdout, and the exact comparison catches
    // reordered or dropped bytes.
    for (std::size_t i = 0; i < options.stdin_data.size(); ++i) options.stdin_data[i] = static_cast<char>('a' + i % 26);
    const ProcessResult result = run_process({"cat"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.stdout_text == options.stdin_data);

    // Without data the child sees the end of its input at once instead of waiting.
    EXPECT_EQ(run_process({"cat"}).stdout_text, "");
}

TEST(RunProcess, ChildIgnoringItsInputDoesNotHurtTheCaller) {
    ProcessOptions options;
    options.stdin_data = std::string(5000000, 'x');  // cannot all fit into the pipe
    // exec 0<&- closes the shell's stdin, so the rest of the input can no longer be written. The
    // call must still return the child's normal result.
    const ProcessResult result = shell("exec 0<&-; echo done", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "done\n");
}

TEST(RunProcess, EnvironmentOverridesRemovalsAndDirectory) {
    ::setenv("TC_TEST_INHERITED", "inherited", 1);
    ::setenv("TC_TEST_REMOVED", "present", 1);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ProcessOptions options;
    // TC_TEST_SET appears twice and the later value wins; the space in "over ridden" must survive
    // unchanged.
    options.set_env = {{"TC_TEST_SET", "first"}, {"TC_TEST_INHERITED", "over ridden"}, {"TC_TEST_SET", "second"}};
    options.unset_env = {"TC_TEST_REMOVED"};
    testing::TempDir dir;
    options.working_directory = dir.path().string();
    const ProcessResult result =
        shell("echo \"$TC_TEST_SET|$TC_TEST_INHERITED|${TC_TEST_REMOVED-unset}|${NOTIFY_SOCKET-unset}|$(pwd)\"", options);
    EXPECT_EQ(result.stdout_text, "second|over ridden|unset|unset|" + dir.path().string() + "\n");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("TC_TEST_INHERITED");
    ::unsetenv("TC_TEST_REMOVED");
}

TEST(RunProcess, ProgramIsLookedUpInTheChildsPath) {
    testing::TempDir dir;
    const auto program = dir / "tc-only-here";
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permission change and the run.
    std::ofstream(program) << "#!/bin/sh\necho found \"$1\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ProcessOptions options;
    options.set_env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run_process({"tc-only-here", "x"}, options).stdout_text, "found x\n");
    // Without the PATH override the program is not found, which shows that the lookup uses the
    // child's PATH and not the caller's.
    EXPECT_THROW(run_process({"tc-only-here"}), std::system_error);
}

TEST(RunProcess, MissingProgramThrowsNotFound) {
    try {
        run_process({"tc-no-such-program-9f3a"});
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        // A missing program is reported as ENOENT, and the message names the program.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_THAT(error.what(), HasSubstr("tc-no-such-program-9f3a"));
    }
    ProcessOptions options;
    options.working_directory = "/nonexistent-tc-dir";
    // A working directory that does not exist and, on the next call, an empty argument list are
    // both thrown as exceptions rather than reported as a child's exit status.
    EXPECT_THROW(run_process({"true"}, options), std::system_error);
    EXPECT_THROW(run_process({}), std::system_error);
}

TEST(RunProcess, TimeLimitKillsTheProcessGroup) {
    ProcessOptions options;
    options.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process({"sleep", "30"}, options);
    // sleep 30 outlives the 300 ms limit, so it is killed: timed_out is set and the result reads
    // as a SIGKILL death.
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.signal, SIGKILL);

    // The shell exits at once; its background child keeps the output pipe open.
    const ProcessResult grandchild = shell("sleep 30 & echo started", options);
    // Output written before the kill is kept. If only the shell were killed, reading would block
    // until the background sleep closed the pipe after 30 s, and the 20 s bound below catches
    // that.
    EXPECT_TRUE(grandchild.timed_out);
    EXPECT_EQ(grandchild.stdout_text, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "waited for the sleeps";
}

TEST(RunProcess, FinishesNormallyWithinTheLimit) {
    ProcessOptions options;
    options.timeout = 20s;
    const ProcessResult result = shell("echo quick", options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "quick\n");
}

TEST(RunProcess, NoDescriptorBeyondTheStandardOnesLeaksIntoTheChild) {
    const int plain = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(plain, 0);
    // dup2 gives 57 no close-on-exec flag, so only run_process itself can keep it out of the
    // child. The child lists its own descriptors through ls.
    ASSERT_EQ(::dup2(plain, 57), 57);
    const ProcessResult result = shell("ls /proc/self/fd");
    ::close(57);
    ::close(plain);
    std::set<std::string> descriptors;
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) descriptors.insert(line);
    // 3 is the directory that ls itself opens to list the folder.
    EXPECT_TRUE(descriptors.count("0") && descriptors.count("1") && descriptors.count("2"));
    // After 0 to 2 and the 3 that ls opens are removed, any remaining entry, such as 57 or plain,
    // is a descriptor that leaked into the child.
    descriptors.erase("0");
    descriptors.erase("1");
    descriptors.erase("2");
    descriptors.erase("3");
    EXPECT_TRUE(descriptors.empty()) << result.stdout_text;
}

// This server ignores or blocks some signals; its children must not inherit that.
TEST(RunProcess, ChildStartsWithDefaultSignalHandling) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // Ignored dispositions and the blocked mask both pass through fork and exec unless run_process
    // resets them, so the caller sets up both before running.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, &previous_mask), 0);

    // With SIGPIPE ignored, yes would complain about a broken pipe instead of dying quietly.
    const ProcessResult pipe_result = shell("yes | head -c 10 >/dev/null");
    // With SIGTERM still blocked, the shell would survive its own kill and exit 0, so a SIGTERM
    // result proves the mask was cleared.
    const ProcessResult term_result = shell("kill -TERM $$; exit 0");

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(pipe_result.stderr_text, "");
    EXPECT_EQ(term_result.signal, SIGTERM);
}

TEST(RunProcess, SeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so no locking is needed, and the final
    // comparison shows which thread failed.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 10; ++i) {
                ProcessOptions options;
                // Input is unique per call (thread 3, run 7 sends 307), so pipes crossed between
                // concurrent calls would show up as wrong output.
                options.stdin_data = std::to_string(t * 100 + i);
                const ProcessResult result = shell("cat; head -c 100000 /dev/zero >&2", options);
                if (result.stdout_text != options.stdin_data || result.stderr_text.size() != 100000 ||
                    result.exit_code != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
}

TEST(DescribeCommand, QuotesArgumentsWithBlanks) {
    // Arguments with blanks are single-quoted. An empty argument becomes '' and an embedded quote
    // is written as '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
    EXPECT_EQ(describe_command({"git", "commit", "-m", "post-api-write backup"}),
              "git commit -m 'post-api-write backup'");
    EXPECT_EQ(describe_command({"echo", "", "it's"}), "echo '' 'it'\\''s'");
    EXPECT_EQ(describe_command({}), "");
}

}  // namespace
}  // namespace tc
