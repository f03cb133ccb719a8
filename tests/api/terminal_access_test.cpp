// Who may open /api/terminal/ws: the token rules (none configured, configured, configured as
// the empty text) and the bounds of the query, both refused before any shell starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "server_process.hpp"
#include "shared_server.hpp"
#include "websocket_client.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The processes the server has started and not yet reaped.
std::set<pid_t> shell_children_of(pid_t pid) {
    // Linux lists a process's children per thread, in /proc/<pid>/task/<tid>/children, so every
    // thread's list is read and merged into one set, where a child named by two threads counts
    // once; if the task directory cannot be opened (the server already gone), the set is empty.
    std::set<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr) return children;
    while (const dirent* entry = ::readdir(directory)) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::string list;
        try {
            list = read_file(tasks + "/" + entry->d_name + "/children");
        } catch (const std::exception&) {
            continue;  // the thread has just ended
        }
        std::size_t at = 0;
        // Splits the space-separated list: "12 34 " gives "12", then "34", then stops with at
        // equal to the size; "12 34" ends on npos, and substr takes the rest, "34".
        while (at < list.size()) {
            const std::size_t end = list.find(' ', at);
            const std::string word = list.substr(at, end - at);
            // An empty word, from two spaces in a row, is skipped so std::stol never sees it.
            if (!word.empty()) children.insert(static_cast<pid_t>(std::stol(word)));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    ::closedir(directory);
    return children;
}

// Counts occurrences, overlapping ones included, because the next search starts one character
// after the last match: "aaa" holds "aa" twice.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

struct TokenCase {
    std::string name;
    std::optional<std::string> configured;  // TARNWICK_CONSOLE_API_TOKEN; none: not set
    std::string query;
    // True when the case expects the connected message; false when it expects an immediate 1008
    // close.
    bool admitted;
};

class TerminalTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TerminalTokenTest, AdmitsOrClosesWithPolicyViolation) {
    // Each case starts its own server, because the token setting differs from case to case and
    // reaches the server through its environment.
    const TokenCase& c = GetParam();
    ServerOptions options;
    if (c.configured) {
        options.with_env("TARNWICK_CONSOLE_API_TOKEN", *c.configured);
    } else {
        options.without_env("TARNWICK_CONSOLE_API_TOKEN");
    }
    ServerProcess server(options);
    server.start();
    {
        WebSocketClient socket(server.port(), "/api/terminal/ws" + c.query);
        ASSERT_TRUE(socket.upgraded()) << socket.handshake().status;
        const WebSocketFrame first = socket.read_frame();
        if (c.admitted) {
            // Opcode 1 is a text frame, 8 a close frame; a close payload begins with the two-byte
            // code, so substr(2) is the reason text.
            ASSERT_EQ(first.opcode, 1);
            EXPECT_EQ(Json::parse(first.payload),
                      Json::parse(R"({"type":"connected","message":"Terminal session started"})"));
            socket.send_close(1000);
            EXPECT_EQ(socket.read_until_close(), 1000);
        } else {
            // Closed at once: no message before the close, no shell.
            ASSERT_EQ(first.opcode, 8);
            EXPECT_EQ(first.close_code(), 1008);
            EXPECT_EQ(first.payload.substr(2), "Unauthorized");
            socket.send_close(1008);
        }
    }
    // Waits for the last line this case produces, so the checks that follow read a log that
    // already holds the whole exchange.
    ASSERT_TRUE(server.wait_for_log(c.admitted ? "Terminal session closed" : "Authentication failed for WebSocket "
                                                                            "connection"));
    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr(c.admitted ? "Auth result: true" : "Auth result: false"));
    if (!c.admitted) {
        EXPECT_THAT(log, Not(HasSubstr("Terminal WebSocket connected")));
        EXPECT_THAT(log, Not(HasSubstr("Terminal session started")));
    }
    // Neither the configured token nor the presented one reaches the log, not even masked.
    if (c.configured && !c.configured->empty()) {
        EXPECT_THAT(log, Not(HasSubstr(*c.configured)));
    }
    // Recovers the presented token from the query: for "?token=Zq7&cols=90", given is 1, '&' is at
    // 10, and the length is 10 - 1 - 6 = 3, giving "Zq7"; without '&' the length is huge and
    // substr takes the rest. Only tokens starting with "Zq" are checked, so "whatever" and
    // "anything" are not.
    if (const auto given = c.query.find("token=Zq"); given != std::string::npos) {
        const std::string presented = c.query.substr(given + 6, c.query.find('&', given) - given - 6);
        EXPECT_THAT(log, Not(HasSubstr(presented)));
    }
    // No part of any query's token text may appear, whatever its value.
    EXPECT_THAT(log, Not(HasSubstr("token=")));
    EXPECT_EQ(server.stop(), 0);
}

// The lambda turns each case's name into the test's name; a token configured as the empty text
// refuses every connection, even one that presents the empty token.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminalTokenTest,
    ::testing::Values(TokenCase{"none_configured_none_given", std::nullopt, "", true},
                      TokenCase{"none_configured_one_given", std::nullopt, "?token=whatever", true},
                      TokenCase{"configured_none_given", "Zq7-terminal", "", false},
                      TokenCase{"configured_empty_given", "Zq7-terminal", "?token=", false},
                      TokenCase{"configured_wrong_given", "Zq7-terminal", "?token=Zq8-terminal", false},
                      TokenCase{"configured_other_case_given", "Zq7-terminal", "?token=ZQ7-TERMINAL", false},
                      TokenCase{"configured_given", "Zq7-terminal", "?token=Zq7-terminal", true},
                      // Too short to be masked in the log: shows that no line carries it at all.
                      TokenCase{"short_configured_given", "Zq7", "?token=Zq7&cols=90", true},
                      TokenCase{"short_configured_wrong_given", "Zq7", "?token=Zq8", false},
                      TokenCase{"empty_configured_none_given", "", "", false},
                      TokenCase{"empty_configured_empty_given", "", "?token=", false},
                      TokenCase{"empty_configured_one_given", "", "?token=anything", false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

// Wrong tokens count against the peer as they do on the HTTP routes, in one tally: past the
// allowance even the right token is refused for a while, with its own reason, and no shell starts.
TEST(TerminalTokenFailures, PastTheAllowanceEvenTheRightTokenWaits) {
    ServerOptions options;
    options.with_env("TARNWICK_CONSOLE_API_TOKEN", "Zq7-terminal");
    ServerProcess server(options);
    server.start();
    const std::string held_back = "Too many failed authentication attempts: try again later";
    // Returns "admitted" when the first frame is not a close, otherwise the close reason, after
    // checking the code is 1008.
    auto close_reason_for = [&server](const std::string& token) {
        WebSocketClient socket(server.port(), "/api/terminal/ws?token=" + token);
        EXPECT_TRUE(socket.upgraded()) << socket.handshake().status;
        const WebSocketFrame first = socket.read_frame();
        if (first.opcode != 8) {
            socket.send_close(1000);
            socket.read_until_close();
            return std::string("admitted");
        }
        EXPECT_EQ(first.close_code(), 1008);
        socket.send_close(1008);
        return first.payload.substr(2);
    };
    std::string reason;
    // Wrong guesses repeat until the reason changes to held_back; the cap of 60 ends the loop if
    // that never happens.
    for (int guess = 0; guess < 60 && reason != held_back; ++guess) reason = close_reason_for("Zq8-guess");
    EXPECT_EQ(reason, held_back);
    // Past the allowance the right token gets the same refusal, and the HTTP route with it answers
    // 429, which shows one tally for both.
    EXPECT_EQ(close_reason_for("Zq7-terminal"), held_back);
    EXPECT_EQ(http_get(server.port(), "/status", {{"Authorization", "Bearer Zq7-terminal"}}).status, 429);
    EXPECT_THAT(server.log(), Not(HasSubstr("Terminal session started")));
    EXPECT_EQ(server.stop(), 0);
}

// Default options set no token, so only the query's bounds decide whether a connection is
// accepted.
struct TerminalAccessServer {
    static ServerOptions options() { return ServerOptions(); }
};

struct QueryCase {
    std::string name;
    std::string query;
    bool accepted;
};

class TerminalQueryTest : public SharedServerTest<TerminalAccessServer>,
                          public ::testing::WithParamInterface<QueryCase> {};

TEST_P(TerminalQueryTest, BoundsAreCheckedAtTheHandshake) {
    const QueryCase& c = GetParam();
    // Both counts are taken first because the server is shared with other cases, whose shells and
    // log lines must not count here.
    const std::size_t connected_before = count_of(server().log(), "Terminal WebSocket connected");
    const std::set<pid_t> children_before = shell_children_of(server().pid());
    WebSocketClient socket(port(), "/api/terminal/ws?" + c.query);
    if (c.accepted) {
        ASSERT_TRUE(socket.upgraded()) << socket.handshake().status;
        EXPECT_EQ(Json::parse(socket.read_frame().payload).value("type", ""), "connected");
        socket.send_close(1000);
        EXPECT_EQ(socket.read_until_close(), 1000);
        return;
    }
    // Out-of-range values are refused with HTTP 422 during the handshake, so the connection never
    // becomes a WebSocket.
    EXPECT_EQ(socket.handshake().status, 422);
    EXPECT_FALSE(socket.upgraded());
    std::this_thread::sleep_for(200ms);  // a shell started by mistake would show by now
    EXPECT_EQ(count_of(server().log(), "Terminal WebSocket connected"), connected_before);
    EXPECT_EQ(shell_children_of(server().pid()), children_before);
}

// The accepted ranges shown are cols 10 to 300, rows 5 to 100 and timeout 30 to 3600; each bound
// minus or plus one is refused, and both extremes are accepted together.
INSTANTIATE_TEST_SUITE_P(Table, TerminalQueryTest,
                         ::testing::Values(QueryCase{"cols_9", "cols=9", false},
                                           QueryCase{"cols_301", "cols=301", false},
                                           QueryCase{"rows_4", "rows=4", false},
                                           QueryCase{"rows_101", "rows=101", false},
                                           QueryCase{"timeout_29", "timeout=29", false},
                                           QueryCase{"timeout_3601", "timeout=3601", false},
                                           QueryCase{"cols_not_a_number", "cols=wide", false},
                                           QueryCase{"smallest", "cols=10&rows=5&timeout=30", true},
                                           QueryCase{"largest", "cols=300&rows=100&timeout=3600", true}),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tc::api_test
