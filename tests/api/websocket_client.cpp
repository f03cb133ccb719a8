/*
 * Implements a minimal WebSocket client on a blocking TCP socket to 127.0.0.1. The constructor
 * connects, sends the upgrade request and parses the reply's status and header fields into
 * handshake_. Any bytes after the header stay in buffer_ for later frame reads. fill appends what
 * one recv yields to buffer_, take hands out exactly count bytes from its front, and read_frame
 * builds frames out of take, answering pings on its own. send_frame writes one masked final frame.
 * Socket errors, a receive time-out or the server closing all surface as HttpClientError.
 */
#include "websocket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tc::api_test {

// A close payload starts with a two-byte big-endian code, e.g. bytes 0x03 0xE8 give 1000. Any
// other opcode, or a payload shorter than two bytes, gives nullopt.
std::optional<std::uint16_t> WebSocketFrame::close_code() const {
    if (opcode != 8 || payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                      static_cast<unsigned char>(payload[1]));
}

WebSocketClient::WebSocketClient(std::uint16_t port, const std::string& path,
                                 std::chrono::milliseconds receive_timeout, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw HttpClientError(std::string("socket: ") + std::strerror(errno));
    // SO_RCVBUF is set only for a positive value; 0 leaves the kernel default.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{};
    // Splits the time-out into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs.
    // When it elapses a blocked recv fails, so fill throws instead of hanging.
    tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw HttpClientError(std::string("connect: ") + std::strerror(errno));
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A short
    // send is treated as failure and is not retried.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw HttpClientError("handshake not sent");
    }
    // The answer's header, then whatever body a refusal carries.
    while (buffer_.find("\r\n\r\n") == std::string::npos) fill();
    const std::size_t end = buffer_.find("\r\n\r\n");
    // take(end + 4) consumes the header with its terminator; the body of a refusal and any early
    // frames remain in buffer_.
    std::string head = take(end + 4);
    // The status comes from characters 9 to 11, e.g. "HTTP/1.1 101 Switching Protocols" gives 101,
    // which presumes the nine-character "HTTP/1.1 " prefix.
    handshake_.status = std::stoi(head.substr(9, 3));
    std::size_t line = head.find("\r\n") + 2;
    // Starts after the status line and stops at the final empty line, whose "\r\n" sits at
    // head.size() - 2.
    while (line < head.size() - 2) {
        const std::size_t next = head.find("\r\n", line);
        const std::string field = head.substr(line, next - line);
        const std::size_t colon = field.find(':');
        // Lines without a colon are skipped. Names are kept as sent, leading spaces are trimmed
        // from values, and repeated fields are all kept in order.
        if (colon != std::string::npos) {
            std::string value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            handshake_.headers.emplace_back(field.substr(0, colon), value);
        }
        line = next + 2;
    }
}

WebSocketClient::~WebSocketClient() {
    // disconnect sets fd_ to -1, so after it the destructor does not close the descriptor again.
    if (fd_ >= 0) ::close(fd_);
}

void WebSocketClient::fill() {
    char chunk[65536];
    // One recv of up to 64 KiB may return fewer bytes than a caller needs, which is why take
    // loops.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
    }
    // Zero means the peer shut down in order; a negative result covers errors and the SO_RCVTIMEO
    // time-out.
    if (n == 0) throw HttpClientError("connection closed by the server");
    throw HttpClientError(std::string("receive: ") + std::strerror(errno));
}

std::string WebSocketClient::take(std::size_t count) {
    while (buffer_.size() < count) fill();
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
}

void WebSocketClient::send_frame(int opcode, std::string_view payload) {
    std::string frame;
    // 0x80 sets FIN, so each frame goes out unfragmented, with the opcode in the low bits.
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t size = payload.size();
    // The second byte's 0x80 marks the payload as masked. The length is encoded by size, e.g. 100
    // bytes fit in that byte, 200 bytes give marker 126 then 0x00 0xC8, and 70000 bytes give
    // marker 127 then eight big-endian bytes.
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    // The generator is static with a fixed seed, so one sequence is shared by every client in the
    // process and repeats from run to run.
    static std::mt19937 random(42);
    char mask[4];
    for (char& m : mask) m = static_cast<char>(random());
    frame.append(mask, 4);
    // Each payload byte is XORed with mask byte i % 4.
    for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    std::string_view rest = frame;
    // send may write only part of the frame, so the loop resends the remainder until all of it is
    // out.
    while (!rest.empty()) {
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) throw HttpClientError(std::string("send: ") + std::strerror(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WebSocketClient::send_close(std::uint16_t code) {
    // The code goes out big-endian, e.g. 1000 becomes 0x03 0xE8.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    send_frame(8, std::string_view(payload, 2));
}

WebSocketFrame WebSocketClient::read_frame() {
    while (true) {
        const std::string head = take(2);
        WebSocketFrame frame;
        // Only the low four bits are read as the opcode. In the second byte the 0x7F drops the
        // mask bit, and no mask key is read.
        frame.opcode = static_cast<unsigned char>(head[0]) & 0x0F;
        std::uint64_t size = static_cast<unsigned char>(head[1]) & 0x7F;
        // 126 and 127 announce 16-bit and 64-bit big-endian extended lengths that follow the first
        // two bytes.
        if (size == 126) {
            const std::string extended = take(2);
            size = (static_cast<std::uint64_t>(static_cast<unsigned char>(extended[0])) << 8) |
                   static_cast<unsigned char>(extended[1]);
        } else if (size == 127) {
            const std::string extended = take(8);
            size = 0;
            for (char c : extended) size = (size << 8) | static_cast<unsigned char>(c);
        }
        frame.payload = take(static_cast<std::size_t>(size));
        // A ping gets a pong echoing its payload, and reading goes on, so callers never see opcode
        // 9.
        if (frame.opcode == 9) {
            send_frame(10, frame.payload);
            continue;
        }
        return frame;
    }
}

std::optional<std::uint16_t> WebSocketClient::read_until_close() {
    while (true) {
        // Text, binary and pong frames read before the close are discarded.
        WebSocketFrame frame = read_frame();
        if (frame.opcode == 8) return frame.close_code();
    }
}

void WebSocketClient::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tc::api_test
