// Client side of the benchmark's large transfers. It moves the bytes the way `cp` does,
// inside the kernel, so that the figure measures the server rather than the client:
//   download: the answer's body is spliced from the socket into the output file;
//   upload:   a multipart/form-data body whose one file part is sent with sendfile(2).
//   put:      the file as a raw request body (PUT), sent with sendfile(2).
//   receive:  the floor of a receiver: one connection's request body written to a file, with
//             no HTTP beyond finding the header's end and Content-Length, then an empty 200
//             answer. "read" reads the body into memory in 1 MiB pieces and writes them out
//             (any receiver that looks at the bytes does at least this); "splice" moves it
//             from the socket into the file inside the kernel and never sees it (the cost of
//             the TCP transfer and the file's page cache alone).
//   post:     a JSON body sent with POST, the answer's body written to the output file.
//   probe:    <count> GETs of <path>, each on a fresh connection, one started every
//             <interval> ms; prints "PROBE count <n> failures <n> p50_ms <x> p99_ms <y> max_ms <z>"
//             (nearest-rank percentiles of the time from connect to the whole answer).
// A body of declared length is spliced; a chunked one (a generated answer) is decoded in
// user space; one with neither is read until the connection closes.
// The environment variable BENCH_HEADER, when set, is one more request header line (such
// as "Authorization: Bearer x") sent by every mode that sends a request.
// Prints nothing on success (probe: its one line); on failure a line on stderr and exit status 1.
//
// Usage: bench_transfer_client download <port> <path> <output file>
//        bench_transfer_client upload <port> <path> <input file> [field name]
//        bench_transfer_client put <port> <path> <input file>
//        bench_transfer_client receive <port> <output file> <ready file (created when listening)> [read|splice]
//        bench_transfer_client post <port> <path> <JSON body> <output file>
//        bench_transfer_client probe <port> <path> <count> <interval ms>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_transfer_client: %s%s%s\n", what.c_str(), errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    std::exit(1);
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The extra header line of BENCH_HEADER, with its line end, or nothing.
std::string extra_header() {
    const char* line = std::getenv("BENCH_HEADER");
    return line && *line ? std::string(line) + "\r\n" : std::string();
}

struct Head {
    int status = 0;
    long long content_length = -1;
    bool chunked = false;
    std::string rest;  // body bytes that arrived with the header
};

// Reads up to the end of the answer's header; anything after it is kept in `rest`.
Head read_head(int fd) {
    std::string buffer;
    char chunk[16384];
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 65536) fail("answer header too long");
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("connection closed before the answer's header");
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Head head;
    if (buffer.starts_with("HTTP/") && std::sscanf(buffer.c_str(), "HTTP/1.%*d %d", &head.status) != 1)
        fail("bad status line");
    std::string lower;
    for (std::size_t i = 0; i < end; ++i) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[i])));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        head.content_length = std::atoll(lower.c_str() + at + 17);
    if (auto at = lower.find("\r\ntransfer-encoding:"); at != std::string::npos)
        head.chunked = lower.find("chunked", at) < lower.find("\r\n", at + 2);
    head.rest = buffer.substr(end + 4);
    return head;
}

void send_file(int sock, int in, off_t size) {
    off_t offset = 0;
    while (offset < size) {
        ssize_t n = ::sendfile(sock, in, &offset, static_cast<std::size_t>(std::min<off_t>(size - offset, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("sendfile");
    }
}

// Moves `left` bytes from the socket into the file through a pipe, inside the kernel.
void splice_into(int sock, int out, long long left) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe");
    ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20);
    while (left > 0) {
        ssize_t in = ::splice(sock, nullptr, pipe_ends[1], nullptr, static_cast<std::size_t>(std::min(left, 1LL << 20)),
                              SPLICE_F_MOVE | SPLICE_F_MORE);
        if (in < 0 && errno == EINTR) continue;
        if (in <= 0) fail("the body ended early");
        for (ssize_t moved = 0; moved < in;) {
            ssize_t n = ::splice(pipe_ends[0], nullptr, out, nullptr, static_cast<std::size_t>(in - moved),
                                 SPLICE_F_MOVE | SPLICE_F_MORE);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("splice into the output file");
            moved += n;
        }
        left -= in;
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// Decodes a chunked body (the bytes after the header: `pending`, then the socket) into `out`.
void dechunk_into(int sock, int out, std::string pending) {
    constexpr std::size_t PIECE = 1 << 20;
    auto buffer = std::make_unique<char[]>(PIECE);
    std::size_t at = 0;  // start of the unread part of `pending`
    auto more = [&] {
        pending.erase(0, at);
        at = 0;
        ssize_t n;
        while ((n = ::recv(sock, buffer.get(), PIECE, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) fail("the chunked body ended early");
        pending.append(buffer.get(), static_cast<std::size_t>(n));
    };
    while (true) {
        std::size_t line_end;
        while ((line_end = pending.find("\r\n", at)) == std::string::npos) more();
        const unsigned long long size = std::strtoull(pending.c_str() + at, nullptr, 16);
        at = line_end + 2;
        if (size == 0) return;  // trailers, if any, are left unread: the connection closes
        unsigned long long left = size;
        while (left > 0) {
            if (at == pending.size()) {
                pending.clear();
                at = 0;
                ssize_t n;
                while ((n = ::recv(sock, buffer.get(), static_cast<std::size_t>(std::min<unsigned long long>(left, PIECE)),
                                   0)) < 0 &&
                       errno == EINTR) {
                }
                if (n <= 0) fail("the chunked body ended early");
                write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
                left -= static_cast<unsigned long long>(n);
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<unsigned long long>(left, pending.size() - at));
            write_all(out, std::string_view(pending).substr(at, take));
            at += take;
            left -= take;
        }
        while (pending.size() - at < 2) more();
        at += 2;  // the chunk's line end
    }
}

// Writes the answer's body after `head` into `out`, however it is framed.
void receive_body(int sock, int out, const Head& head) {
    if (head.content_length >= 0) {
        write_all(out, head.rest);
        splice_into(sock, out, head.content_length - static_cast<long long>(head.rest.size()));
    } else if (head.chunked) {
        dechunk_into(sock, out, head.rest);
    } else {
        write_all(out, head.rest);
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(sock, buffer, sizeof buffer, 0)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("recv");
            write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }
}

int open_output(const char* output) {
    int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) fail(std::string("open ") + output);
    return out;
}

int download(int port, const std::string& path, const char* output) {
    int sock = connect_loopback(port);
    send_all(sock, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header() + "\r\n");
    Head head = read_head(sock);
    if (head.status != 200) fail("download answered " + std::to_string(head.status));
    int out = open_output(output);
    receive_body(sock, out, head);
    ::close(out);
    ::close(sock);
    return 0;
}

int post(int port, const std::string& path, const std::string& body, const char* output) {
    int sock = connect_loopback(port);
    send_all(sock, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header() +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body);
    Head head = read_head(sock);
    if (head.status / 100 != 2) fail("post answered " + std::to_string(head.status));
    int out = open_output(output);
    receive_body(sock, out, head);
    ::close(out);
    ::close(sock);
    return 0;
}

// One GET on a fresh connection, read whole; its time in ms, or a negative number on failure.
double probe_once(int port, const std::string& request) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    timeval limit{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool answered = false;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string answer;
        char chunk[4096];
        std::size_t end = std::string::npos;
        long long wanted = -1;
        while (true) {
            ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
            if (end == std::string::npos && (end = answer.find("\r\n\r\n")) != std::string::npos) {
                std::string lower;
                for (std::size_t i = 0; i < end; ++i)
                    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(answer[i])));
                auto at = lower.find("\r\ncontent-length:");
                wanted = at == std::string::npos ? -1 : std::atoll(lower.c_str() + at + 17);
            }
            if (end != std::string::npos && wanted >= 0 &&
                answer.size() >= end + 4 + static_cast<std::size_t>(wanted)) {
                answered = answer.starts_with("HTTP/1.1 200");
                break;
            }
        }
    }
    ::close(sock);
    if (!answered) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int probe(int port, const std::string& path, int count, int interval_ms) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header() + "\r\n";
    std::vector<double> samples;
    int failures = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(interval_ms);
        const double ms = probe_once(port, request);
        if (ms < 0) {
            ++failures;
            samples.push_back(1e9);  // no answer counts as endless
        } else {
            samples.push_back(ms);
        }
    }
    std::sort(samples.begin(), samples.end());
    auto rank = [&samples](double p) {
        if (samples.empty()) return 0.0;
        const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
        return samples[std::clamp<std::size_t>(at, 1, samples.size()) - 1];
    };
    std::printf("PROBE count %d failures %d p50_ms %.3f p99_ms %.3f max_ms %.3f\n", count, failures, rank(0.50),
                rank(0.99), samples.empty() ? 0.0 : samples.back());
    return 0;
}

int put(int port, const std::string& path, const char* input) {
    int in = ::open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(std::string("open ") + input);
    struct stat info {};
    if (::fstat(in, &info) != 0) fail("fstat");
    int sock = connect_loopback(port);
    send_all(sock, "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header() +
                       "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(info.st_size) +
                       "\r\n\r\n");
    send_file(sock, in, info.st_size);
    Head head = read_head(sock);
    if (head.status / 100 != 2) fail("put answered " + std::to_string(head.status));
    ::close(sock);
    ::close(in);
    return 0;
}

int upload(int port, const std::string& path, const char* input, const std::string& field) {
    int in = ::open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(std::string("open ") + input);
    struct stat info {};
    if (::fstat(in, &info) != 0) fail("fstat");
    const std::string boundary = "----bench-transfer-7f3a9c2e";
    std::string base = input;
    base = base.substr(base.find_last_of('/') + 1);
    const std::string part_head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                                  "\"; filename=\"" + base + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string part_tail = "\r\n--" + boundary + "--\r\n";
    const long long length = static_cast<long long>(part_head.size() + part_tail.size()) + info.st_size;
    int sock = connect_loopback(port);
    send_all(sock, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_header() +
                       "Content-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + part_head);
    send_file(sock, in, info.st_size);
    send_all(sock, part_tail);
    Head head = read_head(sock);
    if (head.status / 100 != 2) fail("upload answered " + std::to_string(head.status));
    ::close(sock);
    ::close(in);
    return 0;
}

int receive(int port, const char* output, const char* ready, std::string_view how) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener, 4) != 0) fail("listen");
    int marker = ::open(ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (marker < 0) fail(std::string("open ") + ready);
    ::close(marker);
    int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) fail("accept");
    Head head = read_head(sock);  // parses a request's header as well: only Content-Length matters
    if (head.content_length < 0) fail("request without Content-Length");
    int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) fail(std::string("open ") + output);
    write_all(out, head.rest);
    long long left = head.content_length - static_cast<long long>(head.rest.size());
    if (how == "splice") {
        splice_into(sock, out, left);
    } else {
        constexpr std::size_t PIECE = 1 << 20;
        auto buffer = std::make_unique<char[]>(PIECE);
        while (left > 0) {
            ssize_t n = ::recv(sock, buffer.get(), static_cast<std::size_t>(std::min<long long>(left, PIECE)), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("request body ended early");
            write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
            left -= n;
        }
    }
    ::close(out);
    send_all(sock, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(sock);
    ::close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 5) return download(std::atoi(argv[2]), argv[3], argv[4]);
    if (mode == "upload" && (argc == 5 || argc == 6))
        return upload(std::atoi(argv[2]), argv[3], argv[4], argc == 6 ? argv[5] : "file");
    if (mode == "put" && argc == 5) return put(std::atoi(argv[2]), argv[3], argv[4]);
    if (mode == "post" && argc == 6) return post(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    if (mode == "probe" && argc == 6) return probe(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    const std::string_view how = argc == 6 ? argv[5] : "read";
    if (mode == "receive" && (argc == 5 || argc == 6) && (how == "read" || how == "splice"))
        return receive(std::atoi(argv[2]), argv[3], argv[4], how);
    std::fprintf(stderr,
                 "usage: bench_transfer_client download <port> <path> <output file>\n"
                 "       bench_transfer_client upload <port> <path> <input file> [field name]\n"
                 "       bench_transfer_client put <port> <path> <input file>\n"
                 "       bench_transfer_client receive <port> <output file> <ready file> [read|splice]\n"
                 "       bench_transfer_client post <port> <path> <JSON body> <output file>\n"
                 "       bench_transfer_client probe <port> <path> <count> <interval ms>\n");
    return 2;
}
