// Client side of the terminal benchmark (bench/terminal/run.sh): the terminal WebSocket
// (/api/terminal/ws) of a running server, and the same work done on a bare pseudo-terminal
// as the reference. Each mode prints one machine-readable line on stdout; on failure a line
// on stderr and exit status 1.
//
//   stream <port> <token> <file> <server pid>
//       Opens a terminal, waits for the prompt, sends `cat FILE; echo <mark>` and reads data
//       messages until the mark; times from the send to the mark. The server's peak memory
//       over that time is read from /proc (VmHWM after clear_refs).
//       -> STREAM seconds <s> bytes <content bytes, as escaped> messages <n> rss_before_kb <n> peak_growth_kb <n>
//   pty-stream <file> [read size]
//       Runs `cat FILE` on a pseudo-terminal of its own and reads the master side to the end,
//       in reads of up to <read size> bytes (default 65536).
//       -> PTYSTREAM seconds <s> bytes <n>
//   pty-relay <file>
//       The least a console can do with the same processes in play: a relay process reads
//       the pseudo-terminal running `cat FILE` in 4 KiB reads (a data message holds at most
//       4096 characters), wraps each read as {"type":"data","content":"..."} with the JSON
//       escapes, and writes it as one unmasked WebSocket text frame to a loopback TCP
//       connection, with blocking calls and nothing else (no event loop, no UTF-8 check, no
//       back-pressure); this client reads the frames to the end.
//       -> PTYRELAY seconds <s> bytes <payload bytes> messages <n>
//   echo <port> <token> <count>
//       At the shell's prompt, <count> times: sends "x", times until a data message with the
//       echoed "x" comes, then sends a backspace (DEL) and waits for its erasure.
//       -> ECHO count <n> p50_ms <x> p90_ms <x> p99_ms <x> max_ms <x>
//   pty-echo <count> <shell|->
//       The same through a bare pseudo-terminal: the shell started on it as the server starts
//       it (its path alone as arguments, TERM, COLUMNS, LINES, 80x24), or with "-" no shell
//       (a process that never reads, so the terminal's own line discipline echoes).
//       -> PTYECHO count <n> p50_ms <x> p90_ms <x> p99_ms <x> max_ms <x>
//   idle <port> <token> <count> <server pid>
//       Opens <count> terminals and leaves them idle, each at its prompt; reads the server's
//       memory before, with all of them open, and 5 s after they are closed.
//       -> IDLE count <n> prompts <n> before_kb <n> open_kb <n> peak_kb <n> after_kb <n>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long proc_status_kb(int pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::stol(line.substr(length + 1));
        }
    }
    return -1;
}

void reset_peak(int pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
}

// Escapes the few characters a JSON string cannot hold as they are.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The raw (still escaped) text of a data message's "content", or nothing for other messages.
std::optional<std::string_view> data_content(std::string_view message) {
    if (message.find("\"type\":\"data\"") == std::string_view::npos) return std::nullopt;
    constexpr std::string_view key = "\"content\":\"";
    const std::size_t at = message.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    std::size_t end = start;
    for (;;) {
        end = message.find('"', end);
        if (end == std::string_view::npos) return std::nullopt;
        std::size_t backslashes = 0;
        while (end - backslashes > start && message[end - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
        ++end;
    }
    return message.substr(start, end - start);
}

// A WebSocket client that reads frames straight out of one growing buffer (no copy per
// frame), so that a stream of hundreds of MiB costs the client little.
class Socket {
public:
    Socket(std::uint16_t port, const std::string& path) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail(std::string("connect: ") + std::strerror(errno));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::size_t end;
        while ((end = view().find("\r\n\r\n")) == std::string_view::npos) {
            if (!fill(10000)) fail("no handshake answer");
        }
        const std::string_view head = view().substr(0, end);
        if (head.substr(0, 12) != "HTTP/1.1 101") fail("handshake refused: " + std::string(head.substr(0, head.find('\r'))));
        consume(end + 4);
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }

    void send_text(std::string_view text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        const std::size_t size = text.size();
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
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
        send_all(frame);
    }

    void send_input(std::string_view data) { send_text("{\"type\":\"input\",\"data\":" + json_string(data) + "}"); }

    // The next text message, valid until the next call; nothing when none came within
    // `timeout_ms` (-1: no limit). Throws when the connection ends or closes.
    std::optional<std::string_view> next(int timeout_ms) {
        consume(pending_);
        pending_ = 0;
        for (;;) {
            if (auto message = parse()) return message;
            if (!fill(timeout_ms)) return std::nullopt;
        }
    }

    // Whether a message is waiting (in the buffer or the socket), without blocking.
    bool readable() {
        if (end_ - start_ > pending_) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    std::string_view view() const { return std::string_view(buffer_.data() + start_, end_ - start_); }
    void consume(std::size_t count) { start_ += count; }

    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads what the socket has; false on a time-out.
    bool fill(int timeout_ms) {
        if (timeout_ms >= 0) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeout_ms);
            if (ready == 0) return false;
        }
        if (start_ > 0 && (start_ == end_ || start_ > buffer_.size() / 2)) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        if (buffer_.size() - end_ < 65536) buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, end_ + 262144));
        const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n == 0) fail("connection closed by the server");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return true;
            fail(std::string("receive: ") + std::strerror(errno));
        }
        end_ += static_cast<std::size_t>(n);
        return true;
    }

    // One whole text message from the buffer, pings answered, a close refused.
    std::optional<std::string_view> parse() {
        for (;;) {
            const std::string_view data = view();
            if (data.size() < 2) return std::nullopt;
            const int opcode = static_cast<unsigned char>(data[0]) & 0x0F;
            const bool fin = (static_cast<unsigned char>(data[0]) & 0x80) != 0;
            std::uint64_t size = static_cast<unsigned char>(data[1]) & 0x7F;
            std::size_t header = 2;
            if (size == 126) {
                if (data.size() < 4) return std::nullopt;
                size = (static_cast<std::uint64_t>(static_cast<unsigned char>(data[2])) << 8) |
                       static_cast<unsigned char>(data[3]);
                header = 4;
            } else if (size == 127) {
                if (data.size() < 10) return std::nullopt;
                size = 0;
                for (int i = 2; i < 10; ++i) size = (size << 8) | static_cast<unsigned char>(data[i]);
                header = 10;
            }
            if (data.size() < header + size) return std::nullopt;
            const std::string_view payload = data.substr(header, size);
            if (opcode == 9) {
                const std::string copy(payload);
                consume(header + size);
                std::string pong;
                pong.push_back(static_cast<char>(0x8A));
                pong.push_back(static_cast<char>(0x80 | copy.size()));
                pong.append(4, '\0');  // a zero mask leaves the payload as it is
                pong += copy;
                send_all(pong);
                continue;
            }
            if (opcode == 8) fail("the server closed the WebSocket");
            if (!fin || opcode == 0) fail("fragmented messages are not expected from the server");
            pending_ = header + size;
            return payload;
        }
    }

    int fd_ = -1;
    std::vector<char> buffer_ = std::vector<char>(262144);
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t pending_ = 0;  // the message last returned, consumed at the next call
};

std::string terminal_path(const std::string& token) {
    return "/api/terminal/ws?token=" + token + "&cols=80&rows=24&timeout=3600";
}

// Opens a terminal and reads until the "connected" message.
std::unique_ptr<Socket> open_terminal(std::uint16_t port, const std::string& token) {
    auto socket = std::make_unique<Socket>(port, terminal_path(token));
    const auto first = socket->next(10000);
    if (!first) fail("no message after the handshake");
    if (first->find("\"connected\"") == std::string_view::npos) fail("unexpected first message: " + std::string(*first));
    return socket;
}

// Reads the shell's first output (its prompt) and on until it has been quiet for `quiet_ms`.
void wait_for_prompt(Socket& socket, int quiet_ms = 300) {
    const auto first = socket.next(10000);
    if (!first) fail("no prompt from the shell");
    while (socket.next(quiet_ms)) {
    }
}

struct Percentiles {
    double p50, p90, p99, max;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double p) {
        const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(samples.size()) + 0.999999);
        return samples[std::min(samples.size(), std::max<std::size_t>(index, 1)) - 1];
    };
    return {rank(0.50), rank(0.90), rank(0.99), samples.back()};
}

constexpr std::string_view STREAM_MARK = "TC-STREAM-END";

int stream(std::uint16_t port, const std::string& token, const std::string& file, int pid) {
    auto socket = open_terminal(port, token);
    wait_for_prompt(*socket);
    // The shell joins the mark's two halves, so the echoed command line does not hold it.
    const std::string command = "cat '" + file + "'; echo TC-STREAM-\"\"END\r";
    const long before_kb = proc_status_kb(pid, "VmRSS");
    reset_peak(pid);
    const auto start = Clock::now();
    socket->send_input(command);
    std::string tail;
    std::size_t bytes = 0;
    std::size_t messages = 0;
    for (;;) {
        const auto message = socket->next(60000);
        if (!message) fail("no output for 60 s, " + std::to_string(bytes) + " bytes read");
        const auto content = data_content(*message);
        if (!content) {
            if (message->find("\"exit\"") != std::string_view::npos) fail("the shell exited");
            continue;
        }
        ++messages;
        bytes += content->size();
        tail.append(content->data(), std::min(content->size(), STREAM_MARK.size()));
        if (tail.find(STREAM_MARK) != std::string::npos || content->find(STREAM_MARK) != std::string_view::npos) break;
        const std::size_t keep = std::min(content->size(), STREAM_MARK.size() - 1);
        tail.assign(content->data() + content->size() - keep, keep);
    }
    const double elapsed = seconds_since(start);
    const long peak_kb = proc_status_kb(pid, "VmHWM");
    std::printf("STREAM seconds %.4f bytes %zu messages %zu rss_before_kb %ld peak_growth_kb %ld\n", elapsed, bytes,
                messages, before_kb, peak_kb - before_kb);
    return 0;
}

// Runs `cat FILE` on a new 80x24 pseudo-terminal; returns its pid, the master side in `master`.
pid_t cat_on_pty(const std::string& file, int& master) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) fail(std::string("forkpty: ") + std::strerror(errno));
    if (child == 0) {
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

int pty_stream(const std::string& file, std::size_t read_size) {
    int master = -1;
    const auto start = Clock::now();
    const pid_t child = cat_on_pty(file, master);
    std::vector<char> buffer(read_size);
    std::size_t bytes = 0;
    for (;;) {
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n > 0) {
            bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO: the other side is closed and drained
    }
    const double elapsed = seconds_since(start);
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::printf("PTYSTREAM seconds %.4f bytes %zu\n", elapsed, bytes);
    return 0;
}

// The relay process of pty-relay: pseudo-terminal -> frames on `out`, until EIO.
[[noreturn]] void relay_frames(int master, int out) {
    std::vector<char> chunk(4096);
    std::string frame;
    frame.reserve(4 * 4096 + 64);
    for (;;) {
        const ssize_t n = ::read(master, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string payload =
            "{\"type\":\"data\",\"content\":" + json_string(std::string_view(chunk.data(), n)) + "}";
        frame.clear();
        frame += static_cast<char>(0x81);
        if (payload.size() < 126) {
            frame += static_cast<char>(payload.size());
        } else {
            frame += static_cast<char>(126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        }
        frame += payload;
        for (std::size_t sent = 0; sent < frame.size();) {
            const ssize_t w = ::write(out, frame.data() + sent, frame.size() - sent);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ::_exit(1);
            sent += static_cast<std::size_t>(w);
        }
    }
    ::_exit(0);
}

int pty_relay(const std::string& file) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail(std::string("listen: ") + std::strerror(errno));
    }
    int master = -1;
    const auto start = Clock::now();
    const pid_t child = cat_on_pty(file, master);
    const pid_t relay = ::fork();
    if (relay < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (relay == 0) {
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        relay_frames(master, out);
    }
    ::close(master);
    const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) fail(std::string("accept: ") + std::strerror(errno));
    // Frames are walked by their headers; the payload is counted, as the client counts content.
    std::vector<char> buffer(65536);
    std::size_t have = 0;
    std::size_t bytes = 0;
    std::size_t messages = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data() + have, buffer.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        for (;;) {
            if (have - at < 2) break;
            const auto* b = reinterpret_cast<const unsigned char*>(buffer.data() + at);
            std::size_t header = 2;
            std::size_t payload = b[1] & 0x7f;
            if (payload == 126) {
                if (have - at < 4) break;
                header = 4;
                payload = (std::size_t{b[2]} << 8) | b[3];
            }
            if (have - at < header + payload) break;
            if (data_content(std::string_view(buffer.data() + at + header, payload))) ++messages;
            bytes += payload;
            at += header + payload;
        }
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
    }
    const double elapsed = seconds_since(start);
    ::close(in);
    ::close(listener);
    int status = 0;
    ::waitpid(relay, &status, 0);
    ::waitpid(child, &status, 0);
    std::printf("PTYRELAY seconds %.4f bytes %zu messages %zu\n", elapsed, bytes, messages);
    return 0;
}

void print_latencies(const char* label, const std::vector<double>& samples) {
    const Percentiles p = percentiles(samples);
    std::printf("%s count %zu p50_ms %.4f p90_ms %.4f p99_ms %.4f max_ms %.4f\n", label, samples.size(), p.p50, p.p90,
                p.p99, p.max);
}

constexpr int WARM_UP = 20;

int echo(std::uint16_t port, const std::string& token, int count) {
    auto socket = open_terminal(port, token);
    wait_for_prompt(*socket);
    auto wait_for = [&](std::string_view wanted) {
        for (;;) {
            const auto message = socket->next(5000);
            if (!message) fail("no echo within 5 s");
            const auto content = data_content(*message);
            if (content && content->find(wanted) != std::string_view::npos) return;
        }
    };
    std::vector<double> samples;
    for (int i = 0; i < WARM_UP + count; ++i) {
        const auto start = Clock::now();
        socket->send_input("x");
        wait_for("x");
        if (i >= WARM_UP) samples.push_back(seconds_since(start) * 1000);
        socket->send_input("\x7f");
        wait_for("\\b");  // the erasure moves the cursor back
    }
    print_latencies("ECHO", samples);
    return 0;
}

// Reads the master side until `wanted` comes (false after 5 s without it).
bool pty_wait_for(int master, char wanted, int timeout_ms = 5000) {
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (std::memchr(buffer, wanted, static_cast<std::size_t>(n)) != nullptr) return true;
    }
}

int pty_echo(int count, const std::string& shell) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) fail(std::string("forkpty: ") + std::strerror(errno));
    if (child == 0) {
        ::setenv("TERM", "xterm-256color", 1);
        ::setenv("COLUMNS", "80", 1);
        ::setenv("LINES", "24", 1);
        if (shell == "-") {
            ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
        } else {
            ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    if (shell != "-") {
        if (!pty_wait_for(master, ' ', 10000)) fail("no prompt from " + shell);
        char buffer[4096];
        for (;;) {  // until quiet for 300 ms
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 300) <= 0) break;
            if (::read(master, buffer, sizeof buffer) <= 0) break;
        }
    }
    std::vector<double> samples;
    for (int i = 0; i < WARM_UP + count; ++i) {
        const auto start = Clock::now();
        if (::write(master, "x", 1) != 1) fail("write to the terminal failed");
        if (!pty_wait_for(master, 'x')) fail("no echo within 5 s");
        if (i >= WARM_UP) samples.push_back(seconds_since(start) * 1000);
        if (::write(master, "\x7f", 1) != 1) fail("write to the terminal failed");
        if (!pty_wait_for(master, '\b')) fail("no erasure within 5 s");
    }
    ::kill(child, SIGKILL);
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    print_latencies("PTYECHO", samples);
    return 0;
}

int idle(std::uint16_t port, const std::string& token, int count, int pid) {
    const long before_kb = proc_status_kb(pid, "VmRSS");
    reset_peak(pid);
    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < count; ++i) sockets.push_back(open_terminal(port, token));
    // Every shell's first output (its prompt), then quiet.
    std::vector<bool> prompted(sockets.size(), false);
    int prompts = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (prompts < count && Clock::now() < deadline) {
        bool any = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            while (sockets[i]->readable()) {
                if (!sockets[i]->next(1000)) break;
                any = true;
                if (!prompted[i]) {
                    prompted[i] = true;
                    ++prompts;
                }
            }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& socket : sockets) {
        while (socket->readable()) {
            if (!socket->next(100)) break;
        }
    }
    const long open_kb = proc_status_kb(pid, "VmRSS");
    const long peak_kb = proc_status_kb(pid, "VmHWM");
    sockets.clear();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long after_kb = proc_status_kb(pid, "VmRSS");
    std::printf("IDLE count %d prompts %d before_kb %ld open_kb %ld peak_kb %ld after_kb %ld\n", count, prompts,
                before_kb, open_kb, peak_kb, after_kb);
    return 0;
}

// Kept shells. Each of `count` terminals prints more than a replay ring holds and is read to
// the end; first as plain (attached) terminals, whose RSS is the reference, then opened with
// keep=1 and dropped, so that `count` shells are kept with full rings. Then each is taken back
// (attach=<id>), timed from the connection's start to its first replayed byte.
constexpr const char* FILL_COMMAND = "seq 1 60000; echo TC-FILL-\"\"DONE\r";
constexpr std::string_view FILL_MARK = "TC-FILL-DONE";

void read_to_mark(Socket& socket, std::string_view mark) {
    std::string tail;
    for (;;) {
        const auto message = socket.next(30000);
        if (!message) fail("no end of the output");
        const auto content = data_content(*message);
        if (!content) continue;
        tail += *content;
        if (tail.find(mark) != std::string::npos) return;
        if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
}

std::string session_of(std::string_view connected) {
    constexpr std::string_view key = "\"session\":\"";
    const std::size_t at = connected.find(key);
    if (at == std::string_view::npos) fail("no session id in: " + std::string(connected));
    return std::string(connected.substr(at + key.size(), 32));
}

int keep(std::uint16_t port, const std::string& token, int count, int pid) {
    const std::string base = terminal_path(token);
    // The reference: plain terminals, attached, after the same output.
    std::vector<std::unique_ptr<Socket>> plain;
    for (int i = 0; i < count; ++i) {
        plain.push_back(open_terminal(port, token));
        wait_for_prompt(*plain.back());
        plain.back()->send_input(FILL_COMMAND);
    }
    for (auto& socket : plain) read_to_mark(*socket, FILL_MARK);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long attached_kb = proc_status_kb(pid, "VmRSS");
    plain.clear();
    std::this_thread::sleep_for(std::chrono::seconds(5));

    std::vector<std::string> ids;
    {
        std::vector<std::unique_ptr<Socket>> kept;
        for (int i = 0; i < count; ++i) {
            kept.push_back(std::make_unique<Socket>(port, base + "&keep=1"));
            const auto first = kept.back()->next(10000);
            if (!first) fail("no connected message");
            ids.push_back(session_of(*first));
            wait_for_prompt(*kept.back());
            kept.back()->send_input(FILL_COMMAND);
        }
        for (auto& socket : kept) read_to_mark(*socket, FILL_MARK);
    }  // dropped: the shells are kept
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long kept_kb = proc_status_kb(pid, "VmRSS");

    std::vector<double> samples;
    std::size_t replayed = 0;
    for (const std::string& id : ids) {
        const auto start = Clock::now();
        Socket socket(port, base + "&attach=" + id);
        bool first_byte = false;
        for (;;) {
            const auto message = socket.next(10000);
            if (!message) fail("no replay");
            const auto content = data_content(*message);
            if (!content || content->empty()) continue;
            if (!first_byte) {
                samples.push_back(seconds_since(start) * 1000);
                first_byte = true;
            }
            replayed += content->size();
            if (content->find(FILL_MARK) != std::string_view::npos) break;
        }
        socket.send_text("{\"type\":\"end\"}");
    }
    const Percentiles p = percentiles(samples);
    std::printf("KEEP count %d attached_kb %ld kept_kb %ld replayed_bytes %zu p50_ms %.3f p99_ms %.3f max_ms %.3f\n",
                count, attached_kb, kept_kb, replayed / ids.size(), p.p50, p.p99, p.max);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [&] {
        std::fprintf(stderr,
                     "usage: %s stream <port> <token> <file> <server pid>\n"
                     "       %s pty-stream <file> [read size]\n"
                     "       %s pty-relay <file>\n"
                     "       %s echo <port> <token> <count>\n"
                     "       %s pty-echo <count> <shell|->\n"
                     "       %s idle <port> <token> <count> <server pid>\n"
                     "       %s keep <port> <token> <count> <server pid>\n",
                     argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
        return 2;
    };
    if (args.empty()) return usage();
    try {
        const std::string& mode = args[0];
        auto port = [&] { return static_cast<std::uint16_t>(std::stoi(args[1])); };
        if (mode == "stream" && args.size() == 5) return stream(port(), args[2], args[3], std::stoi(args[4]));
        if (mode == "pty-stream" && (args.size() == 2 || args.size() == 3)) {
            return pty_stream(args[1], args.size() == 3 ? std::stoul(args[2]) : 65536);
        }
        if (mode == "pty-relay" && args.size() == 2) return pty_relay(args[1]);
        if (mode == "echo" && args.size() == 4) return echo(port(), args[2], std::stoi(args[3]));
        if (mode == "pty-echo" && args.size() == 3) return pty_echo(std::stoi(args[1]), args[2]);
        if (mode == "idle" && args.size() == 5) return idle(port(), args[2], std::stoi(args[3]), std::stoi(args[4]));
        if (mode == "keep" && args.size() == 5) return keep(port(), args[2], std::stoi(args[3]), std::stoi(args[4]));
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", args[0].c_str(), e.what());
        return 1;
    }
}
