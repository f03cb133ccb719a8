// The command runner: the line it builds, the child's environment, results, and the JSON
// pulled out of command output.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "services/command_runner.hpp"
#include "store_test_support.hpp"

namespace tc {
namespace {

using ::testing::HasSubstr;
using testing::StoreTest;

// Per the cases, the object attempt parses everything from the first '{' to the last '}'. When
// that fails, the same is tried with '[' and ']', and null means neither parsed. "{"a": 1} {"b":
// 2}" therefore fails as one span, and "} backwards {" has no span with the opening bracket before
// the closing one.
TEST(ExtractJsonFromOutput, OneSpanFromTheFirstOpeningToTheLastClosing) {
    struct Case {
        std::string output;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"Gateway is up\n{\"ok\": true, \"uptime\": 5}\n", Json::parse(R"({"ok": true, "uptime": 5})")},
        {"{\n  \"nested\": {\"a\": [1, 2]}\n}", Json::parse(R"({"nested": {"a": [1, 2]}})")},
        {"placeholder {name} then {\"a\": 1}", nullptr},           // the one span does not parse
        {"placeholder {name} then [1, 2]", Json::parse("[1, 2]")},  // the array attempt follows
        {"{\"a\": 1} {\"b\": 2}", nullptr},                          // two objects are not one document
        {"no json here", nullptr},
        {"", nullptr},
        {"} backwards {", nullptr},
        {"list: [\"x\"] done", Json::parse(R"(["x"])")},
        {"{}", Json::object()},
    };
    // The output is streamed with each failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(extract_json_from_output(c.output), c.expected) << c.output;
}

using CommandRunnerLine = StoreTest;

// The first check runs before the start file exists, so no source prefix appears. A path
// containing a quote is wrapped in single quotes, with each ' written as '\'' so the shell reads
// it back unchanged; a plain path stays bare.
TEST_F(CommandRunnerLine, SourcesTheStartFileOnlyWhenItExistsQuotingOddPaths) {
    using command_runner_detail::shell_line;
    const testing::fs::path plain = home_ / "plain" / ".bashrc";
    const testing::fs::path odd = home_ / "it's a home" / ".bashrc";
    EXPECT_EQ(shell_line("tarnwick gateway start", plain), "tarnwick gateway start");
    testing::write_bytes(plain, "");
    testing::write_bytes(odd, "");
    EXPECT_EQ(shell_line("tarnwick gateway start", plain), "source " + plain.string() + " && tarnwick gateway start");
    EXPECT_EQ(shell_line("x", odd), "source '" + (home_ / "it'\\''s a home").string() + "/.bashrc' && x");
}

// The npm directory is prepended with ':'. An empty or unset PATH gives "npm:", ending in an empty
// entry. Presence is judged by substring, so "/bin:npm-extra" is left as is even though no entry
// equals the npm directory.
TEST(CommandRunnerPath, NpmDirectoryGoesFirstUnlessItsTextOccursAnywhere) {
    using command_runner_detail::path_with_npm_directory;
    const std::string npm = "/home/u/.npm-global/bin";
    EXPECT_EQ(path_with_npm_directory("/usr/bin:/bin", npm), npm + ":/usr/bin:/bin");
    EXPECT_EQ(path_with_npm_directory(std::string(), npm), npm + ":");
    EXPECT_EQ(path_with_npm_directory(std::nullopt, npm), npm + ":");
    EXPECT_EQ(path_with_npm_directory("/bin:" + npm + ":/usr/bin", npm), "/bin:" + npm + ":/usr/bin");
    EXPECT_EQ(path_with_npm_directory("/bin:" + npm + "-extra", npm), "/bin:" + npm + "-extra");
}

class CommandRunnerTest : public StoreTest {
protected:
    // The command runs on a one-thread event loop. After run() returns, an exception delivered to
    // the callback is rethrown so tests can expect it; otherwise the stored result is returned.
    CommandResult run(const std::string& command, std::chrono::milliseconds time_limit = {}) {
        async::EventLoop loop(1);
        std::optional<CommandResult> result;
        std::exception_ptr failure;
        loop.spawn(execute_command(loop, command, time_limit), [&](std::exception_ptr e, std::optional<CommandResult> r) {
            failure = e;
            result = std::move(r);
        });
        loop.run();
        if (failure) std::rethrow_exception(failure);
        return *result;
    }
};

// The child does not inherit the parent's XDG_RUNTIME_DIR: it gets /run/user/<uid>, a bus address
// derived from that directory, HOME set to the test home, PATH with the home's .npm-global/bin
// first, and whatever the sourced .bashrc exports.
TEST_F(CommandRunnerTest, ChildEnvironmentAndStartFile) {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("XDG_RUNTIME_DIR", "/elsewhere");
    testing::write_bytes(home_ / ".bashrc", "export FROM_START_FILE=sourced\nalias greet='echo hello'\n");
    const CommandResult result =
        run("echo \"$HOME|$XDG_RUNTIME_DIR|$DBUS_SESSION_BUS_ADDRESS|$PATH|$FROM_START_FILE\"");
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    EXPECT_EQ(result.stdout_text, home_.string() + "|" + runtime + "|unix:path=" + runtime + "/bus|" +
                                      (home_ / ".npm-global/bin").string() + ":/usr/bin:/bin|sourced\n");
    EXPECT_EQ(result.exit_status, 0);
}

// Because the start file is joined to the command with &&, its failing last line ends the run with
// status 1, and the command never prints; the start file's stderr is still captured.
TEST_F(CommandRunnerTest, FailingStartFileSkipsTheCommand) {
    testing::write_bytes(home_ / ".bashrc", "echo broken start file >&2; false\n");
    const CommandResult result = run("echo should not run");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "broken start file\n");
}

// A normal exit gives its code, and death by a signal gives the negated signal number (-9 here).
// Undecodable bytes become U+FFFD: \377 becomes one replacement, and the unfinished sequence
// \342\202 at the end of stdout becomes another.
TEST_F(CommandRunnerTest, StatusSignalAndUndecodableBytes) {
    const CommandResult failed = run("echo oops >&2; exit 3");
    EXPECT_EQ(failed.exit_status, 3);
    EXPECT_EQ(failed.stdout_text, "");
    EXPECT_EQ(failed.stderr_text, "oops\n");

    EXPECT_EQ(run("kill -9 $$").exit_status, -9);

    const CommandResult bad_bytes = run("printf 'a\\377b\\342\\202'; printf '\\300' >&2");
    EXPECT_EQ(bad_bytes.stdout_text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(bad_bytes.stderr_text, "\xEF\xBF\xBD");
}

// Twenty million bytes exceed MAX_COMMAND_OUTPUT_BYTES. The start of the output is kept, followed
// by a note counting the dropped bytes, here 20000000 minus the maximum, and the whole stays
// within 100 bytes of the maximum.
TEST_F(CommandRunnerTest, RunawayOutputIsCutWithANote) {
    const CommandResult result = run("head -c 20000000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_text.substr(0, 3), "xxx");
    EXPECT_THAT(result.stdout_text, HasSubstr("\n[" + std::to_string(20000000 - MAX_COMMAND_OUTPUT_BYTES) +
                                              " more bytes of output were not kept]\n"));
    EXPECT_LT(result.stdout_text.size(), MAX_COMMAND_OUTPUT_BYTES + 100);
}

// Past its limit the command's group is ended (SIGTERM first) and the result keeps what it
// wrote until then.
TEST_F(CommandRunnerTest, TimeLimitEndsTheCommandAndSaysSo) {
    using namespace std::chrono_literals;
    const auto started = std::chrono::steady_clock::now();
    const CommandResult hung = run("echo started; echo working >&2; sleep 60; echo never", 1000ms);
    // The elapsed-time bound shows that sleep 60 was cut off after roughly the one-second limit
    // rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_EQ(hung.time_limit, 1000ms);
    // Ended by SIGTERM, the status follows the negated-signal rule, and output written before the
    // limit is kept.
    EXPECT_EQ(hung.exit_status, -SIGTERM);
    EXPECT_EQ(hung.stdout_text, "started\n");
    EXPECT_EQ(hung.stderr_text, "working\n");

    const CommandResult quick = run("echo done", 10s);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_status, 0);
    EXPECT_EQ(quick.stdout_text, "done\n");
}

TEST_F(CommandRunnerTest, NoShellOnThePathRaises) {
    hide_git();  // PATH holds one empty directory: no bash either
    // A missing shell is reported by throwing std::system_error rather than by returning a failed
    // result.
    EXPECT_THROW(run("true"), std::system_error);
}

}  // namespace
}  // namespace tc
