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
// Prints nothing on success; on failure a line on stderr and exit status 1.
//
// Usage: bench_transfer_client download <port> <path> <output file>
//        bench_transfer_client upload <port> <path> <input file> [field name]
//        bench_transfer_client put <port> <path> <input file>
//        bench_transfer_client receive <port> <output file> <ready file (created when listening)> [read|splice]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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

struct Head {
    int status = 0;
    long long content_length = -1;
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

int download(int port, const std::string& path, const char* output) {
    int sock = connect_loopback(port);
    send_all(sock, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    Head head = read_head(sock);
    if (head.status != 200) fail("download answered " + std::to_string(head.status));
    if (head.content_length < 0) fail("download without Content-Length");
    int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) fail(std::string("open ") + output);
    write_all(out, head.rest);
    splice_into(sock, out, head.content_length - static_cast<long long>(head.rest.size()));
    ::close(out);
    ::close(sock);
    return 0;
}

int put(int port, const std::string& path, const char* input) {
    int in = ::open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(std::string("open ") + input);
    struct stat info {};
    if (::fstat(in, &info) != 0) fail("fstat");
    int sock = connect_loopback(port);
    send_all(sock, "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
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
    send_all(sock, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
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
    const std::string_view how = argc == 6 ? argv[5] : "read";
    if (mode == "receive" && (argc == 5 || argc == 6) && (how == "read" || how == "splice"))
        return receive(std::atoi(argv[2]), argv[3], argv[4], how);
    std::fprintf(stderr,
                 "usage: bench_transfer_client download <port> <path> <output file>\n"
                 "       bench_transfer_client upload <port> <path> <input file> [field name]\n"
                 "       bench_transfer_client put <port> <path> <input file>\n"
                 "       bench_transfer_client receive <port> <output file> <ready file> [read|splice]\n");
    return 2;
}
