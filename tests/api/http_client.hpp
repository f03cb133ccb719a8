#pragma once
// A deliberately plain HTTP/1.1 client over POSIX sockets. Tests need to send what a
// well-behaved library never would (garbage, half requests, pipelined bytes), so the
// client writes exactly the bytes it is given and parses answers by hand.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json_io.hpp"

namespace tc::api_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    std::string reason;
    Headers headers;  // in arrival order
    std::string body;

    // Case-insensitive lookup of the first field with this name.
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // Every field whose name starts with this prefix, case-insensitively.
    std::vector<std::string> header_names_with_prefix(std::string_view prefix) const;
    // The body parsed as JSON (member order kept); throws on anything else.
    Json json() const;
};

struct HttpRequest {
    explicit HttpRequest(std::string request_method = "GET", std::string request_path = "/")
        : method(std::move(request_method)), path(std::move(request_path)) {}

    std::string method;
    std::string path;
    Headers headers;
    std::optional<std::string> body;
    // "Host: 127.0.0.1:<port>" unless the headers already name a Host.
    bool add_host = true;
    // "Content-Length" for a body unless the headers already carry one.
    bool add_content_length = true;

    HttpRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    HttpRequest& with_body(std::string text) {
        body = std::move(text);
        return *this;
    }
    // Sets the body and "Content-Type: application/json".
    HttpRequest& json_body(std::string text) {
        body = std::move(text);
        return header("Content-Type", "application/json");
    }
};

// Raised when the peer closes, resets or stays silent past the time-out.
class HttpClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds receive_timeout = std::chrono::seconds(10));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    std::uint16_t port() const { return port_; }

    // The bytes of `request` as this client sends them.
    std::string serialize(const HttpRequest& request) const;
    void send(const HttpRequest& request) { send_raw(serialize(request)); }
    // Sends exactly these bytes; a peer that has gone away raises HttpClientError.
    void send_raw(std::string_view bytes);
    // Reads one answer (a 100 Continue counts as one). `head_request`: no body follows.
    HttpResponse read_response(bool head_request = false);
    // True when the peer has closed the connection (read gives end of stream) within the wait.
    bool peer_closed(std::chrono::milliseconds wait);
    // Half-closes the sending side: the peer sees end of stream.
    void shutdown_send();

private:
    void fill();  // reads at least one more byte into buffer_ or throws
    std::string take_line();
    std::string take(std::size_t count);

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// One request on a fresh connection, answer read, connection closed.
HttpResponse http(std::uint16_t port, HttpRequest request);
HttpResponse http_get(std::uint16_t port, std::string path, Headers headers = {});
HttpResponse http_post_json(std::uint16_t port, std::string path, std::string body, Headers headers = {});

// Several requests on one kept-alive connection, each answer read before the next is sent.
std::vector<HttpResponse> http_keep_alive(std::uint16_t port, const std::vector<HttpRequest>& requests);

// Sends raw bytes on a fresh connection and reads one answer.
HttpResponse http_raw(std::uint16_t port, std::string_view bytes);

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool accepts_connections(std::uint16_t port);

}  // namespace tc::api_test
