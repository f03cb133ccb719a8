#pragma once
// A client of the terminal WebSocket for the API tests: the shell's output collected as it is
// read, control messages queued, and a server whose shell prints a plain prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"
#include "shared_server.hpp"
#include "websocket_client.hpp"

namespace tc::api_test {

using namespace std::chrono_literals;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

inline constexpr const char* PROMPT = "tc-prompt> ";

// A plain prompt, so the tests can tell when the shell waits for input.
inline ServerOptions terminal_server_options() {
    ServerOptions options;
    options.with_home_file(".bashrc", "PS1='tc-prompt> '\nunset PROMPT_COMMAND\nHISTFILE=\n");
    return options;
}

struct TerminalServer {
    static ServerOptions options() { return terminal_server_options(); }
};

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One terminal connection, with the shell's output collected as the test reads it.
class TerminalClient {
public:
    explicit TerminalClient(std::uint16_t port, const std::string& query = "",
                            std::chrono::milliseconds receive_timeout = 20s, int receive_buffer = 0)
        : socket_(port, "/api/terminal/ws" + (query.empty() ? std::string() : "?" + query), receive_timeout,
                  receive_buffer) {}

    WebSocketClient& socket() { return socket_; }
    bool upgraded() const { return socket_.upgraded(); }

    // The next message other than output (in arrival order); output read on the way is collected.
    Json next_control_message() {
        while (others.empty()) read_one();
        Json message = std::move(others.front());
        others.erase(others.begin());
        return message;
    }

    // Reads until the collected output matches `pattern` (from `from` on) and returns the
    // match. Only the newly read part is searched again (with some overlap), so a long
    // output costs no more than reading it.
    std::smatch wait_for(const std::string& pattern, std::size_t from = 0) {
        const std::regex wanted(pattern);
        std::size_t start = std::min(from, output.size());
        for (;;) {
            std::smatch match;
            searched_ = output.substr(start);
            if (std::regex_search(searched_, match, wanted)) return match;
            start = std::max(start, output.size() > OVERLAP ? output.size() - OVERLAP : 0);
            try {
                read_one();
            } catch (const HttpClientError& e) {
                throw HttpClientError(std::string(e.what()) + " while waiting for /" + pattern + "/ in the output:\n" +
                                      Json(output.substr(output.size() > 2000 ? output.size() - 2000 : 0)).dump());
            }
        }
    }
    void wait_for_prompt() { wait_for(PROMPT); }
    // The prompt's match, or an empty match when the shell's end was reported instead.
    std::smatch wait_for_prompt_or_exit() {
        const std::regex prompt(PROMPT);
        for (;;) {
            std::smatch match;
            searched_ = output;
            if (std::regex_search(searched_, match, prompt)) return match;
            for (const Json& message : others) {
                if (message.value("type", "") == "exit") return std::smatch();
            }
            read_one();
        }
    }

    void type(const std::string& text) { socket_.send_text(Json{{"type", "input"}, {"data", text}}.dump()); }
    void send_json(const Json& message) { socket_.send_text(message.dump()); }

    // The shell's process id, asked of the shell itself.
    pid_t shell_pid() {
        const std::size_t from = output.size();
        type("echo pid-$$\r");
        return static_cast<pid_t>(std::stol(wait_for("pid-([0-9]+)\r\n", from)[1].str()));
    }

    // Reads to the server's close frame (output and other messages are collected), answers
    // it unless this side closed first, and ends the TCP connection, as a browser does.
    // Returns the server's close code.
    std::optional<std::uint16_t> read_until_close() {
        while (!close_code) read_one();
        if (!close_sent_) socket_.send_close(*close_code);
        close_sent_ = true;
        socket_.disconnect();
        return close_code;
    }

    // Starts the closing handshake.
    void send_close(std::uint16_t code = 1000) {
        socket_.send_close(code);
        close_sent_ = true;
    }
    // Starts the closing handshake, then as read_until_close.
    std::optional<std::uint16_t> close(std::uint16_t code = 1000) {
        send_close(code);
        return read_until_close();
    }

    std::string output;
    std::vector<std::string> data_keys;
    std::vector<Json> others;  // messages other than output, not taken yet
    std::optional<std::uint16_t> close_code;

private:
    static constexpr std::size_t OVERLAP = 256;

    // Reads one frame: output is collected, other messages queued in `others`.
    void read_one() {
        if (close_code) throw HttpClientError("the server has closed the connection");
        WebSocketFrame frame = socket_.read_frame();
        if (frame.opcode == 8) {
            close_code = frame.close_code().value_or(1005);
            return;
        }
        if (frame.opcode != 1) return;
        Json message = Json::parse(frame.payload);
        if (message.value("type", "") == "data") {
            data_keys = keys_of(message);
            output += message["content"].get<std::string>();
        } else {
            others.push_back(std::move(message));
        }
    }

    WebSocketClient socket_;
    std::string searched_;
    bool close_sent_ = false;
};

// A connected terminal whose shell has printed its prompt.
inline std::unique_ptr<TerminalClient> open_terminal(std::uint16_t port, const std::string& query = "",
                                              std::chrono::milliseconds receive_timeout = 20s,
                                              int receive_buffer = 0) {
    auto client = std::make_unique<TerminalClient>(port, query, receive_timeout, receive_buffer);
    EXPECT_TRUE(client->upgraded()) << client->socket().handshake().status;
    const Json connected = client->next_control_message();
    EXPECT_EQ(connected, Json::parse(R"({"type":"connected","message":"Terminal session started"})"));
    EXPECT_EQ(keys_of(connected), (std::vector<std::string>{"type", "message"}));
    client->wait_for_prompt();
    return client;
}

}  // namespace tc::api_test
