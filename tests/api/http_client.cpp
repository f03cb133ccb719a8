/*
 * Implements a small HTTP/1.1 client over a blocking TCP socket to loopback. HttpConnection opens
 * the socket with receive and send time-outs, serialize turns an HttpRequest into bytes, and
 * send_raw writes them unchanged. read_response reads through fill into buffer_ and consumes it
 * with take_line and take, so bytes beyond one answer stay buffered for the next read on the same
 * connection. eof_ records end of stream and is shared by fill, read_response and peer_closed. The
 * free functions open a fresh connection per call; http also asks the server to close unless the
 * caller set Connection.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tc::api_test {

namespace {

// Compares ASCII letters without regard to case, so "host" matches "Host" but not "Host:". Each
// char is cast to unsigned char first, because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Strips only spaces and tabs at both ends, so "  a b\t" becomes "a b"; inner whitespace is kept.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Any caller-supplied Host, Content-Length, Transfer-Encoding or Connection field, in any case,
// suppresses the one the client would add.
bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return true;
    }
    return false;
}

// Reads errno at the moment of the call, so it must run before anything else that could change
// errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Returns the first match in arrival order; later duplicates are not reachable through this
// lookup.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> HttpResponse::header_names_with_prefix(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) {
        // The length check keeps substr from covering a shorter key; "access-control-allow-origin"
        // matches prefix "Access-Control-", and names come back in their received case.
        if (key.size() >= prefix.size() && iequals(std::string_view(key).substr(0, prefix.size()), prefix)) {
            names.push_back(key);
        }
    }
    return names;
}

Json HttpResponse::json() const { return json_io::parse(body); }

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds receive_timeout) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw HttpClientError(errno_text("socket"));
    timeval tv{};
    // Splits milliseconds into a timeval: 1500 ms gives tv_sec 1 and tv_usec 500000. The same
    // bound applies to recv and send, so a silent server surfaces as an error in fill or send_raw.
    tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The message is taken before close, which may change errno. A constructor that throws
        // gets no destructor call, so this close is the only one for fd_.
        std::string message = errno_text("connect");
        ::close(fd_);
        fd_ = -1;
        throw HttpClientError(message);
    }
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// Output order is request line, optional Host, caller headers as given, optional Content-Length,
// blank line, body. Names and values go out verbatim, so tests can send malformed fields.
std::string HttpConnection::serialize(const HttpRequest& request) const {
    std::string out = request.method + " " + request.path + " HTTP/1.1\r\n";
    if (request.add_host && !has_header(request.headers, "Host")) {
        out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
    // An engaged but empty body still gets "Content-Length: 0".
    if (request.body && request.add_content_length && !has_header(request.headers, "Content-Length") &&
        !has_header(request.headers, "Transfer-Encoding")) {
        out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
    }
    out += "\r\n";
    if (request.body) out += *request.body;
    return out;
}

void HttpConnection::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process; the loop resends what a partial send left over.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw HttpClientError(errno_text("send"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Returns after the first successful recv; callers loop until enough is buffered. A time-out from
// SO_RCVTIMEO arrives as EAGAIN or EWOULDBLOCK. Once eof_ is set, every later call throws at once.
void HttpConnection::fill() {
    if (eof_) throw HttpClientError("connection closed by the server");
    char chunk[16384];
    while (true) {
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return;
        }
        if (got == 0) {
            eof_ = true;
            throw HttpClientError("connection closed by the server");
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw HttpClientError("timed out waiting for the server");
        throw HttpClientError(errno_text("recv"));
    }
}

// Only CRLF ends a line; the line and its CRLF are removed, and any later bytes stay buffered.
std::string HttpConnection::take_line() {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill();
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
}

std::string HttpConnection::take(std::size_t count) {
    while (buffer_.size() < count) fill();
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
}

HttpResponse HttpConnection::read_response(bool head_request) {
    HttpResponse response;
    std::string status_line = take_line();
    // "HTTP/1.1 200 OK"
    std::size_t first = status_line.find(' ');
    if (status_line.rfind("HTTP/1.", 0) != 0 || first == std::string::npos) {
        throw HttpClientError("not an HTTP status line: " + status_line);
    }
    // With no second space, the substr runs to the end and reason stays empty: "HTTP/1.1 204"
    // gives status 204.
    std::size_t second = status_line.find(' ', first + 1);
    response.status = std::stoi(status_line.substr(first + 1, second - first - 1));
    if (second != std::string::npos) response.reason = status_line.substr(second + 1);

    for (std::string line = take_line(); !line.empty(); line = take_line()) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) throw HttpClientError("malformed header line: " + line);
        response.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                      std::string(trim(std::string_view(line).substr(colon + 1))));
    }

    // A 1xx answer ends at its blank line, so an interim 100 is returned alone and the final
    // answer needs another call.
    const bool no_body = head_request || response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (no_body) return response;

    auto encoding = response.header("Transfer-Encoding");
    if (encoding && iequals(*encoding, "chunked")) {
        while (true) {
            // std::stoul reads hex and stops at ';', so "1a;x=y" gives 26. After the zero chunk,
            // trailer lines up to the empty line are discarded.
            std::size_t size = std::stoul(take_line(), nullptr, 16);
            if (size == 0) {
                while (!take_line().empty()) {
                }
                break;
            }
            response.body += take(size);
            take_line();
        }
    } else if (auto length = response.header("Content-Length")) {
        response.body = take(std::stoul(*length));
    } else {
        // Delimited by the end of the connection.
        try {
            while (true) fill();
        } catch (const HttpClientError&) {
            // Only end of stream ends the body; a time-out or socket error is rethrown.
            if (!eof_) throw;
        }
        // Clearing after the move leaves buffer_ in a known empty state.
        response.body = std::move(buffer_);
        buffer_.clear();
    }
    return response;
}

// Data that arrives while waiting is appended to buffer_, so a later read still sees it. A reset
// counts as closed. With a wait of 0 ms, poll checks once without blocking.
bool HttpConnection::peer_closed(std::chrono::milliseconds wait) {
    if (eof_) return true;
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[4096];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            eof_ = true;
            return true;
        }
        if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// The peer then sees end of stream while this side can still read its answer.
void HttpConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

HttpResponse http(std::uint16_t port, HttpRequest request) {
    // Connection: close lets the server end the connection after answering.
    if (!has_header(request.headers, "Connection")) request.header("Connection", "close");
    HttpConnection connection(port);
    connection.send(request);
    return connection.read_response(request.method == "HEAD");
}

HttpResponse http_get(std::uint16_t port, std::string path, Headers headers) {
    HttpRequest request("GET", std::move(path));
    request.headers = std::move(headers);
    return http(port, std::move(request));
}

HttpResponse http_post_json(std::uint16_t port, std::string path, std::string body, Headers headers) {
    HttpRequest request("POST", std::move(path));
    request.headers = std::move(headers);
    request.json_body(std::move(body));
    return http(port, std::move(request));
}

// No Connection field is added here; a server close before the last answer makes fill throw.
std::vector<HttpResponse> http_keep_alive(std::uint16_t port, const std::vector<HttpRequest>& requests) {
    HttpConnection connection(port);
    std::vector<HttpResponse> answers;
    for (const auto& request : requests) {
        connection.send(request);
        answers.push_back(connection.read_response(request.method == "HEAD"));
    }
    return answers;
}

HttpResponse http_raw(std::uint16_t port, std::string_view bytes) {
    HttpConnection connection(port);
    connection.send_raw(bytes);
    return connection.read_response();
}

// True as soon as connect succeeds; no request is sent and the destructor closes the socket.
bool accepts_connections(std::uint16_t port) {
    try {
        HttpConnection connection(port, std::chrono::milliseconds(500));
        return true;
    } catch (const HttpClientError&) {
        return false;
    }
}

}  // namespace tc::api_test
