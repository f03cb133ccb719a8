// Kept shells: a connection opened with keep=1 leaves its shell running when it drops, and a
// later one takes it back with attach=<id>: the output of the meantime is replayed, then the
// stream goes on. Refusals start no shell; a second attach takes the shell over; the limit
// ends the oldest kept shell; the server's stop ends them all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "server_process.hpp"
#include "terminal_client.hpp"
#include "websocket_client.hpp"

namespace tc::api_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A terminal opened with keep=1; `id` is the id its connected message carried.
struct KeptTerminal {
    std::unique_ptr<TerminalClient> client;
    std::string id;
};

KeptTerminal open_kept(std::uint16_t port, const std::string& extra = "") {
    KeptTerminal kept;
    kept.client = std::make_unique<TerminalClient>(port, "keep=1" + extra);
    EXPECT_TRUE(kept.client->upgraded());
    const Json connected = kept.client->next_control_message();
    EXPECT_EQ(keys_of(connected), (std::vector<std::string>{"type", "message", "session"}));
    EXPECT_EQ(connected.value("message", ""), "Terminal session started");
    kept.id = connected.value("session", "");
    EXPECT_TRUE(std::regex_match(kept.id, std::regex("[0-9a-f]{32}"))) << kept.id;
    kept.client->wait_for_prompt();
    return kept;
}

// Takes a kept shell back; the replay arrives in `output`.
std::unique_ptr<TerminalClient> attach(std::uint16_t port, const std::string& id, const std::string& extra = "") {
    auto client = std::make_unique<TerminalClient>(port, "attach=" + id + extra);
    EXPECT_TRUE(client->upgraded());
    const Json connected = client->next_control_message();
    EXPECT_EQ(connected, Json({{"type", "connected"}, {"message", "Terminal session resumed"}, {"session", id},
                               {"resumed", true}}));
    return client;
}

// The close frame that comes first, as code and reason.
std::pair<int, std::string> first_close(WebSocketClient& socket) {
    for (;;) {
        const WebSocketFrame frame = socket.read_frame();
        if (frame.opcode == 8) return {frame.close_code().value_or(1005), frame.payload.substr(2)};
    }
}

std::size_t shells_started(ServerProcess& server) {
    const std::string log = server.log();
    std::size_t count = 0;
    for (std::size_t at = log.find("Terminal session started with PID"); at != std::string::npos;
         at = log.find("Terminal session started with PID", at + 1)) {
        ++count;
    }
    return count;
}

struct KeepServer {
    static ServerOptions options() { return terminal_server_options(); }
};
using TerminalKeepTest = SharedServerTest<KeepServer>;

TEST_F(TerminalKeepTest, OutputWhileAwayIsReplayedAndTheStreamGoesOn) {
    KeptTerminal kept = open_kept(port());
    const pid_t shell = kept.client->shell_pid();
    // Ctrl-C ends it through its trap: a loop without one may go on when the signal falls
    // between two of its commands.
    kept.client->type("bash -c 'trap \"exit 130\" INT; for i in $(seq 1 100000); do echo tick-$i; sleep 0.02; done'\r");
    kept.client->wait_for("tick-3\r\n");
    kept.client->socket().disconnect();  // the network drops: no close frame
    const int last_seen = std::stoi(kept.client->wait_for("tick-([0-9]+)\r\n(?![\\s\\S]*tick-)")[1].str());
    ASSERT_TRUE(server().wait_for_log("kept for 600s"));
    std::this_thread::sleep_for(1s);

    auto back = attach(port(), kept.id, "&cols=100&rows=30");
    // The replay holds the start, and ticks printed while no one was connected.
    const int last_replayed = std::stoi(back->wait_for("tick-([0-9]+)\r\n(?![\\s\\S]*tick-)")[1].str());
    back->wait_for("tick-3\r\n");
    EXPECT_GT(last_replayed, last_seen);
    // Live from here: the loop is still counting.
    back->wait_for("tick-" + std::to_string(last_replayed + 5) + "\r\n");
    const std::size_t before_stop = back->output.size();
    back->type("\x03");
    back->wait_for(PROMPT, before_stop);
    EXPECT_EQ(back->shell_pid(), shell);
    // The new connection's size applied at once.
    const std::size_t from = back->output.size();
    back->type("stty size\r");
    back->wait_for("[\r\n]30 100\r\n", from);
    // Its id never reaches the log.
    EXPECT_THAT(server().log(), Not(HasSubstr(kept.id)));
    EXPECT_TRUE(server().wait_for_log("kept for 600s"));

    back->send_json({{"type", "end"}});
    EXPECT_EQ(back->read_until_close(), 1000);
    EXPECT_TRUE(eventually([shell] { return process_gone(shell); }, 5s)) << "shell " << shell << " still runs";
    // Ended for good: the id is refused now.
    WebSocketClient again(port(), "/api/terminal/ws?attach=" + kept.id);
    EXPECT_EQ(first_close(again), std::make_pair(4404, std::string("Unknown or expired terminal session")));
}

TEST_F(TerminalKeepTest, ASecondAttachTakesTheShellOver) {
    KeptTerminal kept = open_kept(port());
    auto second = attach(port(), kept.id);
    // The first connection is told why it ends.
    EXPECT_EQ(first_close(kept.client->socket()),
              std::make_pair(4409, std::string("Terminal session taken over by another connection")));
    std::size_t from = second->output.size();
    second->type("echo mine-$((4*4))\r");
    second->wait_for("mine-16\r\n", from);
    // A third takes it from the second; the shell goes on.
    auto third = attach(port(), kept.id);
    EXPECT_EQ(first_close(second->socket()).first, 4409);
    from = third->output.size();
    third->type("echo still-$((5*5))\r");
    third->wait_for("still-25\r\n", from);
    third->send_json({{"type", "end"}});
    EXPECT_EQ(third->read_until_close(), 1000);
}

TEST_F(TerminalKeepTest, AShellThatExitsWhileAwayReportsItsStatus) {
    KeptTerminal kept = open_kept(port());
    kept.client->type("sleep 0.5; echo bye-$((2+2)); exit 3\r");
    kept.client->send_close(1001);  // the page goes away
    kept.client->read_until_close();
    std::this_thread::sleep_for(1500ms);
    auto back = attach(port(), kept.id);
    back->wait_for("bye-4\r\n");
    EXPECT_EQ(back->next_control_message(), Json::parse(R"({"type":"exit","code":3})"));
    EXPECT_EQ(back->close(), 1000);
    WebSocketClient again(port(), "/api/terminal/ws?attach=" + kept.id);
    EXPECT_EQ(first_close(again).first, 4404);
}

TEST_F(TerminalKeepTest, WithoutKeepTheShellEndsWithItsConnection) {
    auto plain = open_terminal(port());
    EXPECT_TRUE(plain->others.empty());
    const pid_t shell = plain->shell_pid();
    plain->socket().disconnect();
    EXPECT_TRUE(eventually([shell] { return process_gone(shell); }, 5s)) << "shell " << shell << " still runs";
}

TEST_F(TerminalKeepTest, AProgramPrintingWhileAwayKeepsTheMemoryBounded) {
    KeptTerminal kept = open_kept(port());
    kept.client->type("yes tick-tock\r");
    kept.client->wait_for("tick-tock\r\n");
    kept.client->socket().disconnect();
    std::this_thread::sleep_for(1500ms);
    const std::size_t before = resident_kb(server().pid());
    std::this_thread::sleep_for(2s);
    const std::size_t after = resident_kb(server().pid());
    if (MEMORY_FIGURES_HOLD) {
        EXPECT_LT(after, before + 4 * 1024) << before << " kB, then " << after;
    }

    auto back = attach(port(), kept.id);
    back->wait_for("tick-tock\r\n");
    back->type("\x03");
    const std::size_t from = back->output.size();
    back->type("echo stopped-$((3*3))\r");
    back->wait_for("stopped-9\r\n", from);
    // The replay was the ring's content at most (256 KiB), not everything printed.
    EXPECT_LT(back->output.find("stopped-9"), 4u * 1024 * 1024);
    back->send_json({{"type", "end"}});
    EXPECT_EQ(back->read_until_close(), 1000);
}

TEST(TerminalKeepRefusals, WrongTokenUnknownAndExpiredIdsStartNoShell) {
    const std::string token = "Zq7-keep-token";
    ServerProcess server(terminal_server_options()
                             .with_env("TARNWICK_CONSOLE_API_TOKEN", token)
                             .with_env("TARNWICK_CONSOLE_TERMINAL_KEEP_SECONDS", "2"));
    server.start();
    KeptTerminal kept = open_kept(server.port(), "&token=" + token);
    kept.client->socket().disconnect();
    ASSERT_TRUE(server.wait_for_log("kept for 2s"));
    const std::size_t started = shells_started(server);

    {
        WebSocketClient wrong_token(server.port(), "/api/terminal/ws?token=Zq8-keep-token&attach=" + kept.id);
        EXPECT_EQ(first_close(wrong_token), std::make_pair(1008, std::string("Unauthorized")));
        WebSocketClient no_token(server.port(), "/api/terminal/ws?attach=" + kept.id);
        EXPECT_EQ(first_close(no_token).first, 1008);
        std::string other = kept.id;
        other[0] = other[0] == 'a' ? 'b' : 'a';
        WebSocketClient unknown(server.port(), "/api/terminal/ws?token=" + token + "&attach=" + other);
        EXPECT_EQ(first_close(unknown), std::make_pair(4404, std::string("Unknown or expired terminal session")));
        WebSocketClient too_long(server.port(), "/api/terminal/ws?token=" + token + "&attach=" + std::string(65, 'a'));
        EXPECT_FALSE(too_long.upgraded());
    }
    // Past the grace period the shell is ended and its id refused.
    ASSERT_TRUE(server.wait_for_log("ended: not taken back in time", 5s));
    WebSocketClient expired(server.port(), "/api/terminal/ws?token=" + token + "&attach=" + kept.id);
    EXPECT_EQ(first_close(expired).first, 4404);
    EXPECT_EQ(shells_started(server), started);
    EXPECT_THAT(server.log(), Not(HasSubstr(kept.id)));
}

TEST(TerminalKeepLimits, PastTheLimitTheOldestKeptShellEnds) {
    ServerProcess server(terminal_server_options().with_env("TARNWICK_CONSOLE_TERMINAL_KEEP_MAX", "2"));
    server.start();
    std::vector<KeptTerminal> kept;
    std::vector<pid_t> shells;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(open_kept(server.port()));
        shells.push_back(kept.back().client->shell_pid());
        kept.back().client->socket().disconnect();
        ASSERT_TRUE(eventually([&] { return server.log().find("Terminal ws_" + std::to_string(i + 1) + " kept") !=
                                            std::string::npos; }));
    }
    EXPECT_TRUE(server.wait_for_log("ended: more shells kept than allowed"));
    EXPECT_TRUE(eventually([&] { return process_gone(shells[0]); }, 5s));
    WebSocketClient first(server.port(), "/api/terminal/ws?attach=" + kept[0].id);
    EXPECT_EQ(first_close(first).first, 4404);
    for (int i = 1; i < 3; ++i) {
        EXPECT_FALSE(process_gone(shells[i]));
        auto back = attach(server.port(), kept[i].id);
        EXPECT_EQ(back->shell_pid(), shells[i]);
        back->socket().disconnect();
    }
}

TEST(TerminalKeepStop, ServerStopEndsKeptShells) {
    ServerProcess server(terminal_server_options());
    server.start();
    KeptTerminal kept = open_kept(server.port());
    const pid_t shell = kept.client->shell_pid();
    kept.client->socket().disconnect();
    ASSERT_TRUE(server.wait_for_log("kept for 600s"));
    server.signal(SIGTERM);
    const auto status = server.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << server.describe();
    EXPECT_EQ(*status, 0) << server.describe();
    EXPECT_TRUE(process_gone(shell)) << "shell " << shell << " still runs";
}

}  // namespace
}  // namespace tc::api_test
