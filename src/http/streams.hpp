#pragma once
// What handlers see of long transfers, free of Beast and Asio: a request body read chunk
// by chunk, a response body written chunk by chunk, and a WebSocket. Each operation resumes
// the handler on the event loop once the socket has done its part, so a slow peer holds
// back only its own handler (back-pressure), never the loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "async/task.hpp"

namespace tc::http {

// The connection ended under a transfer (the peer left, went quiet past the idle time-out,
// or the server is stopping). Nothing can be answered on it any more.
class ConnectionLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request body that the handler pulls (BodyMode::streamed). The next chunk is read from
// the socket only when asked for, so an upload costs one chunk of memory at most.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // The next piece of the body, valid until the next call; nothing once the body is
    // complete. Throws HttpError (413 past the route's limit, 400 for broken framing) or
    // ConnectionLost.
    virtual async::Task<std::optional<std::string_view>> read() = 0;
};

// A generated response body, sent with chunked transfer coding.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Sends the next piece; resumes once the socket has taken it. Throws ConnectionLost.
    virtual async::Task<void> write(std::string_view bytes) = 0;
};

// Fills a generated body; the body ends when the task does.
using BodyProducer = std::function<async::Task<void>(BodyWriter&)>;

struct WebSocketMessage {
    std::string data;
    bool binary = false;
};

// Close codes this server sends.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;  // the server is stopping
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t too_big = 1009;     // a message past the route's limit
inline constexpr std::uint16_t internal_error = 1011;
}  // namespace close_code

// One accepted WebSocket, owned by the route's handler for the life of the connection.
// receive() must not be awaited by two coroutines at once; sends may be, and go out in turn.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // The next whole message; nothing once the connection has closed (close_code() then
    // tells how the peer closed it, if it did).
    virtual async::Task<std::optional<WebSocketMessage>> receive() = 0;
    // Resumes once the socket has taken the frame: a peer that stops reading holds the
    // sender here (and is dropped after the idle time-out). Throws ConnectionLost.
    virtual async::Task<void> send_text(std::string_view text) = 0;
    virtual async::Task<void> send_binary(std::string_view bytes) = 0;
    // Starts the closing handshake; later sends throw ConnectionLost.
    virtual async::Task<void> close(std::uint16_t code = close_code::normal, std::string_view reason = {}) = 0;
    virtual std::optional<std::uint16_t> close_code() const = 0;
};

}  // namespace tc::http
