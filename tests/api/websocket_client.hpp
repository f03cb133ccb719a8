#pragma once
// A plain WebSocket client over POSIX sockets, for tests that must misbehave on purpose
// (stop reading, send oversized messages) and look at frames and close codes as sent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http_client.hpp"

namespace tc::api_test {

struct WebSocketFrame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
    std::optional<std::uint16_t> close_code() const;
};

class WebSocketClient {
public:
    // Connects and sends the handshake; handshake() tells the answer's status.
    WebSocketClient(std::uint16_t port, const std::string& path,
                    std::chrono::milliseconds receive_timeout = std::chrono::seconds(10), int receive_buffer = 0);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    const HttpResponse& handshake() const { return handshake_; }
    bool upgraded() const { return handshake_.status == 101; }

    void send_frame(int opcode, std::string_view payload);
    void send_text(std::string_view text) { send_frame(1, text); }
    void send_binary(std::string_view bytes) { send_frame(2, bytes); }
    void send_close(std::uint16_t code);
    // The next frame; pings are answered and skipped. Throws HttpClientError on a time-out
    // or when the connection ends.
    WebSocketFrame read_frame();
    // Reads until a close frame and returns its code (nullopt for a close without one).
    std::optional<std::uint16_t> read_until_close();
    // Closes the TCP connection, as a browser does once the closing handshake is done (the
    // server finishes its side of the close only then).
    void disconnect();

private:
    void fill();
    std::string take(std::size_t count);

    int fd_ = -1;
    std::string buffer_;
    HttpResponse handshake_;
};

}  // namespace tc::api_test
