// /api/terminal/ws over the real WebSocket client: a shell per connection, its messages both
// ways, the frames that end a connection, the shell's exit, the idle time-out, output that
// the client does not read, 200 connections at once, and the server's stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"
#include "shared_server.hpp"
#include "terminal_client.hpp"
#include "websocket_client.hpp"

namespace tc::api_test {
namespace {

using TerminalTest = SharedServerTest<TerminalServer>;

// Checks that the key list recorded for data messages is exactly type then content, in that order,
// that no message of another kind was kept, and that the log shows the shell's start with the
// default time-out of 300 s.
TEST_F(TerminalTest, ConnectedComesFirstThenThePrompt) {
    auto terminal = open_terminal(port());
    EXPECT_THAT(terminal->output, HasSubstr(PROMPT));
    EXPECT_EQ(terminal->data_keys, (std::vector<std::string>{"type", "content"}));
    EXPECT_TRUE(terminal->others.empty());
    EXPECT_TRUE(server().wait_for_log("Terminal session started with PID"));
    EXPECT_TRUE(server().wait_for_log("(timeout=300s)"));
}

TEST_F(TerminalTest, InputReachesTheShellAndItsOutputComesBack) {
    auto terminal = open_terminal(port());
    // Output is searched only from this offset, so text from before the command, such as the first
    // prompt, cannot satisfy the wait.
    const std::size_t from = terminal->output.size();
    // The shell turns $((6*7)) into 42, so "hello-42" can only come from the command's output and
    // never from the echo of the typed line, which still reads $((6*7)).
    terminal->type("echo hello-$((6*7))\r");
    terminal->wait_for("hello-42\r\n", from);
    // Waiting for the prompt after the result makes sure the command has finished before the log
    // is checked.
    terminal->wait_for(PROMPT, terminal->output.find("hello-42", from));
    // 20 bytes is the typed line: 5 for "echo ", 6 for "hello-", 8 for the arithmetic and 1 for
    // the carriage return.
    EXPECT_TRUE(server().wait_for_log("Received input: 20 bytes"));
    EXPECT_TRUE(server().wait_for_log("Wrote 20 bytes to PTY"));
}

TEST_F(TerminalTest, ResizeTakesMissingValuesFromTheQuery) {
    // stty size prints rows before columns, so the query's 100 columns and 30 rows show up as "30
    // 100".
    auto terminal = open_terminal(port(), "cols=100&rows=30");
    std::size_t from = terminal->output.size();
    terminal->type("stty size\r");
    // The bracket requires a line break right before the row count, so a longer number that merely
    // ends in 30 does not match.
    terminal->wait_for("[\r\n]30 100\r\n", from);

    terminal->send_json({{"type", "resize"}, {"cols", 90}, {"rows", 40}});
    from = terminal->output.size();
    terminal->type("stty size\r");
    terminal->wait_for("[\r\n]40 90\r\n", from);

    terminal->send_json({{"type", "resize"}, {"cols", 120}});  // rows: the query's 30 again
    from = terminal->output.size();
    terminal->type("stty size\r");
    // If the missing rows were kept from the current size, this would show 40 from the resize
    // before.
    terminal->wait_for("[\r\n]30 120\r\n", from);

    // A size the terminal cannot take changes nothing; the connection goes on.
    terminal->send_json({{"type", "resize"}, {"cols", 70000}, {"rows", 40}});
    from = terminal->output.size();
    terminal->type("stty size\r");
    // The expected size is still the one set two steps earlier, 30 rows by 120 columns.
    terminal->wait_for("[\r\n]30 120\r\n", from);
    EXPECT_TRUE(server().wait_for_log("Failed to resize PTY: "));
}

// Each of the three messages carries "echo never" in a different way: as plain text, under an
// unknown type, and with no type at all.
TEST_F(TerminalTest, TextThatIsNotJsonAndUnknownTypesAreIgnored) {
    auto terminal = open_terminal(port());
    terminal->socket().send_text("this is not JSON");
    terminal->send_json({{"type", "unknown"}, {"data", "echo never\r"}});
    terminal->send_json({{"data", "echo never\r"}});
    const std::size_t from = terminal->output.size();
    terminal->type("echo still-$((1+1))\r");
    // The answer to this later input shows that the connection stayed open after the ignored
    // messages.
    terminal->wait_for("still-2\r\n", from);
    // "never\r\n" would appear both in the terminal's echo of an ignored line and in that line's
    // output, so this fails if any ignored payload reached the shell.
    EXPECT_THAT(terminal->output, ::testing::Not(HasSubstr("never\r\n")));
    EXPECT_TRUE(server().wait_for_log("Invalid JSON received from WebSocket"));
}

// One case of the table: a suffix for the test name, the WebSocket opcode (1 for text, 2 for
// binary), and the frame's payload.
struct EndingFrame {
    std::string name;
    int opcode;
    std::string payload;
};

class FramesThatEndTheConnection : public SharedServerTest<TerminalServer>,
                                   public ::testing::WithParamInterface<EndingFrame> {};

// Each case sends one frame that cannot be used as input. It then expects a close with code 1000,
// the shell gone within 5 s, and an error line in the log.
TEST_P(FramesThatEndTheConnection, CloseWithNormalClosureAndEndTheShell) {
    auto terminal = open_terminal(port());
    const pid_t shell = terminal->shell_pid();
    terminal->socket().send_frame(GetParam().opcode, GetParam().payload);
    EXPECT_EQ(terminal->read_until_close(), 1000);
    EXPECT_TRUE(eventually([shell] { return process_gone(shell); }, 5s)) << "shell " << shell << " still runs";
    EXPECT_TRUE(server().wait_for_log("Error handling WebSocket message: "));
}

// The cases cover JSON that is not an object, a binary frame, and input whose data is not a
// string; the lambda names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(Table, FramesThatEndTheConnection,
                         ::testing::Values(EndingFrame{"json_array", 1, R"([{"type":"input","data":"ls\r"}])"},
                                           EndingFrame{"json_text", 1, R"("input")"},
                                           EndingFrame{"binary_frame", 2, "echo binary\r"},
                                           EndingFrame{"input_data_number", 1, R"({"type":"input","data":5})"},
                                           EndingFrame{"input_data_null", 1, R"({"type":"input","data":null})"}),
                         [](const ::testing::TestParamInfo<EndingFrame>& info) { return info.param.name; });

TEST_F(TerminalTest, TheShellsExitIsReportedAndTheConnectionStays) {
    auto terminal = open_terminal(port());
    terminal->type("exit\r");
    // The exit message must hold exactly type and code, in that order, and code must be 0.
    const Json ended = terminal->next_control_message();
    EXPECT_EQ(ended, Json::parse(R"({"type":"exit","code":0})"));
    EXPECT_EQ(keys_of(ended), (std::vector<std::string>{"type", "code"}));
    // Still open: input is taken in and refused by the ended session.
    terminal->type("echo too-late\r");
    // This log line shows that the input still reached the server after the shell had ended.
    EXPECT_TRUE(server().wait_for_log("Write failed: process not alive"));
    EXPECT_EQ(terminal->close(), 1000);
    EXPECT_TRUE(terminal->others.empty());
}

TEST_F(TerminalTest, TwoConnectionsHaveTwoShells) {
    auto first = open_terminal(port());
    auto second = open_terminal(port());
    const pid_t one = first->shell_pid();
    const pid_t two = second->shell_pid();
    // Separate process ids show that each connection got its own shell; both are checked to still
    // be running.
    EXPECT_NE(one, two);
    EXPECT_FALSE(process_gone(one));
    EXPECT_FALSE(process_gone(two));
    std::size_t from = second->output.size();
    second->type("echo second-$((2*2))\r");
    second->wait_for("second-4\r\n", from);
    from = first->output.size();
    first->type("echo first-$((1*1))\r");
    first->wait_for("first-1\r\n", from);
    // The first terminal must not see the second one's result, so output is not shared between
    // connections.
    EXPECT_THAT(first->output, ::testing::Not(HasSubstr("second-4")));
    // Ids are gathered into a set so that repeated log lines count once. The check asks for at
    // least two, so other connection ids in the log do not fail it.
    const std::regex connected("Terminal WebSocket connected: (ws_[0-9]+)");
    const std::string log = server().log();
    std::set<std::string> ids;
    for (std::sregex_iterator it(log.begin(), log.end(), connected), end; it != end; ++it) ids.insert((*it)[1]);
    EXPECT_GE(ids.size(), 2u);
}

TEST_F(TerminalTest, ClosingTheConnectionEndsTheShell) {
    auto terminal = open_terminal(port());
    const pid_t shell = terminal->shell_pid();
    EXPECT_EQ(terminal->close(), 1000);
    EXPECT_TRUE(eventually([shell] { return process_gone(shell); }, 5s)) << "shell " << shell << " still runs";
    EXPECT_TRUE(server().wait_for_log("Terminal session closed"));
}

TEST_F(TerminalTest, AShellThatIgnoresHangupAndTermIsKilled) {
    auto terminal = open_terminal(port());
    std::size_t from = terminal->output.size();
    // With trap "" HUP TERM the shell ignores both signals, and the echoed result confirms the
    // trap took effect before the close.
    terminal->type("trap \"\" HUP TERM; echo trapped-$((5+5))\r");
    terminal->wait_for("trapped-10\r\n", from);
    const pid_t shell = terminal->shell_pid();
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(terminal->close(), 1000);
    // The termination request is ignored: SIGKILL follows after 2 s, then at most 1 s more.
    EXPECT_TRUE(eventually([shell] { return process_gone(shell); }, 6s)) << "shell " << shell << " still runs";
    // The lower bound stays under the 2 s delay to leave room for timing. It still fails if the
    // shell ended right after the close, without needing the kill.
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 1500ms);
}

TEST_F(TerminalTest, CtrlCReachesAProgramWhoseOutputTheClientDoesNotRead) {
    // A small receive buffer, and nothing read for a while: the server's sends wait.
    auto terminal = open_terminal(port(), "", 60s, 4096);
    // yes prints without end, so the server soon has more output than the client takes in.
    terminal->type("yes\r");
    std::this_thread::sleep_for(2s);
    // Two samples 2 s apart, both taken after the output has been flowing; growth must stay under
    // 16 * 1024 = 16384 kB.
    const std::size_t resident_before = resident_kb(server().pid());
    std::this_thread::sleep_for(2s);
    const std::size_t resident_after = resident_kb(server().pid());
    // The output waits in the terminal and a bounded queue, not in the server's memory.
    EXPECT_LT(resident_after, resident_before + 16 * 1024) << resident_before << " kB, then " << resident_after;
    // \x03 is Ctrl-C; the terminal turns it into an interrupt for yes. The later echo shows that
    // input still gets through while output is backed up.
    terminal->type("\x03");
    terminal->type("echo done-$((3*3))\r");
    terminal->wait_for("done-9\r\n");
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Each search restarts one character past the last match, so overlapping matches count too; an
    // empty needle counts text.size() + 1 times.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST_F(TerminalTest, PerChunkDebugLinesStayFewWhileAProgramPrintsALot) {
    auto terminal = open_terminal(port());
    const std::string before = server().log();
    const std::size_t from = terminal->output.size();
    terminal->type("seq 1 200000; echo seq-$((2*4))-done\r");  // about 1.3 MB: hundreds of chunks
    terminal->wait_for("seq-8-done\r\n", from);
    // Only the part of the log written while the command ran is kept, which relies on the log only
    // growing.
    const std::string during = server().log().substr(before.size());
    // At most one line of each kind a second, however many chunks passed (without the limit:
    // one per chunk, hundreds).
    for (const char* line : {"PTY output:", "Sending output to WebSocket:", "Sent output to WebSocket:"}) {
        EXPECT_LT(occurrences(during, line), 40u) << line;
    }
    // The whole log must still hold at least one such line, so the limit thins the lines out but
    // does not silence them.
    EXPECT_GE(occurrences(server().log(), "PTY output:"), 1u);
}

TEST(TerminalIdle, NoInputForTheTimeoutEndsTheConnection) {
    // A second of the idle time-out lasts 100 ms here: the 30 s pass in 3.
    ServerProcess server(terminal_server_options().with_env("TERMINAL_IDLE_SECOND_MS", "100"));
    server.start();
    const auto opened = std::chrono::steady_clock::now();
    // The query sets a 30 s idle time-out, which is 3 s here; the client waits up to 20 s.
    auto terminal = open_terminal(server.port(), "timeout=30", 20s);
    const Json ended = terminal->next_control_message();
    const auto waited = std::chrono::steady_clock::now() - opened;
    EXPECT_EQ(ended, Json::parse(R"({"type":"exit","reason":"idle_timeout","message":"No input for 30s"})"));
    EXPECT_EQ(keys_of(ended), (std::vector<std::string>{"type", "reason", "message"}));
    EXPECT_EQ(terminal->read_until_close(), 1000);
    // 30 scaled seconds of 100 ms make 3 s; 2900 ms allows some slack, and 15 s stays under the
    // client's 20 s time-out.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(server.wait_for_log(": No input for 30s"));
    EXPECT_TRUE(server.wait_for_log("closed: No input for 30s"));
}

TEST(TerminalLoad, TwoHundredTerminalsAtOnce) {
    // Each terminal holds a socket, a terminal and a pidfd: 600 descriptors fit under 1024.
    ServerProcess server(terminal_server_options().with_open_file_limit(1024));
    server.start();
    constexpr int COUNT = 200;
    std::vector<std::unique_ptr<TerminalClient>> terminals;
    for (int i = 0; i < COUNT; ++i) {
        terminals.push_back(std::make_unique<TerminalClient>(server.port(), "", 60s));
        // ASSERT stops at the first connection that fails to upgrade and prints its index and the
        // server's state.
        ASSERT_TRUE(terminals.back()->upgraded()) << i << "\n" << server.describe();
    }
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(terminals[i]->next_control_message().value("type", ""), "connected") << i;
        terminals[i]->wait_for_prompt();
    }
    const std::string log = server.log();
    const std::regex started("Terminal session started with PID ([0-9]+)");
    std::set<pid_t> shells;
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
        // The set drops repeated log lines, so exactly 200 distinct process ids means one shell
        // for each connection on this fresh server.
        shells.insert(static_cast<pid_t>(std::stol((*it)[1])));
    }
    EXPECT_EQ(shells.size(), static_cast<std::size_t>(COUNT));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Failed to start terminal session")));
    // Every shell still answers.
    const std::size_t from = terminals.back()->output.size();
    terminals.back()->type("echo last-$((100*2))\r");
    terminals.back()->wait_for("last-200\r\n", from);

    // Every close is sent before any reply is read, so the servers' closes happen together rather
    // than one after another.
    for (auto& terminal : terminals) terminal->send_close(1000);
    for (auto& terminal : terminals) EXPECT_EQ(terminal->read_until_close(), 1000);
    for (pid_t shell : shells) {
        EXPECT_TRUE(eventually([shell] { return process_gone(shell); }, 10s)) << "shell " << shell << " still runs";
    }
    // A stop status of 0 means the server exited cleanly after all 200 sessions ended.
    EXPECT_EQ(server.stop(), 0);
}

TEST(TerminalLoad, ShellsStopShortOfTheServersDescriptorReserve) {
    // 256 descriptors: 128 stay for the server's own files and children, so only some of
    // these terminals get a shell; the others are told at once that their shell has ended.
    ServerProcess server(terminal_server_options().with_open_file_limit(256));
    server.start();
    std::vector<std::unique_ptr<TerminalClient>> terminals;
    for (int i = 0; i < 60; ++i) {
        terminals.push_back(std::make_unique<TerminalClient>(server.port(), "", 30s));
        ASSERT_TRUE(terminals.back()->upgraded()) << i;
        ASSERT_EQ(terminals.back()->next_control_message().value("type", ""), "connected") << i;
    }
    int started = 0;
    int refused = 0;
    for (auto& terminal : terminals) {
        // An empty match is counted as a refused terminal and any other match as a started shell.
        const std::smatch seen = terminal->wait_for_prompt_or_exit();
        if (seen.empty()) {
            ++refused;
        } else {
            ++started;
        }
    }
    EXPECT_GE(started, 20);
    EXPECT_GE(refused, 10);
    // The two counts must add up to all 60 connections, so every terminal ends in exactly one of
    // the two groups.
    EXPECT_EQ(started + refused, 60);
    EXPECT_TRUE(server.wait_for_log("file descriptors in use, 128 kept for the server"));
    // The health check shows that the server still answers plain HTTP once the terminals hit the
    // descriptor limit.
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    for (auto& terminal : terminals) EXPECT_EQ(terminal->close(), 1000);
    EXPECT_EQ(server.stop(), 0);
}

TEST(TerminalStop, ServerStopEndsEveryShellAndClosesWithGoingAway) {
    ServerProcess server(terminal_server_options());
    server.start();
    std::vector<std::unique_ptr<TerminalClient>> terminals;
    std::vector<pid_t> shells;
    for (int i = 0; i < 3; ++i) {
        terminals.push_back(open_terminal(server.port()));
        shells.push_back(terminals.back()->shell_pid());
    }
    // One of them ignores the hang-up: it is ended by SIGKILL in its close order.
    const std::size_t from = terminals[2]->output.size();
    terminals[2]->type("trap \"\" HUP TERM; echo trapped-$((5+5))\r");
    terminals[2]->wait_for("trapped-10\r\n", from);

    // The server's stop must close every connection with 1001, going away, rather than the 1000 of
    // a normal closure.
    server.signal(SIGTERM);
    for (auto& terminal : terminals) {
        EXPECT_EQ(terminal->read_until_close(), 1001);
    }
    // wait_exit gives no value if the server is still running after 15 s.
    const auto status = server.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << server.describe();
    EXPECT_EQ(*status, 0) << server.describe();
    // The check runs right after the server has exited, without waiting, so the server must end
    // every shell before it exits.
    for (pid_t shell : shells) EXPECT_TRUE(process_gone(shell)) << "shell " << shell << " still runs";
}

}  // namespace
}  // namespace tc::api_test
