// The one path by which answers reach the socket: in-memory bodies, files sent from their
// open descriptor with sendfile(2) (a single byte range on request), generated bodies in
// chunked coding, and HEAD answers. Each write may stall for the idle
// time-out, never longer; a client that stops reading stalls only its own connection.
#include <sys/sendfile.h>

#include <array>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "http/byte_range.hpp"
#include "http/streams.hpp"
#include "http/transport.hpp"

namespace tc::http::transport {

namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t SENDFILE_STEP = 1 << 20;

// Header values never carry a line break into the answer.
std::string single_line(const std::string& value) {
    if (value.find_first_of("\r\n") == std::string::npos) return value;
    std::string cleaned = value;
    for (char& c : cleaned) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return cleaned;
}

template <class Message>
void fill_header(Message& message, const Response& response, bool keep_alive, unsigned version) {
    message.version(version);
    message.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, single_line(value));
    message.keep_alive(keep_alive);
}

bool carries_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and fields of an answer with an in-memory body, ending with the empty line.
// Framing fields come from here only: a handler's Content-Length, Transfer-Encoding or
// Connection would contradict them.
std::string in_memory_head(const Response& response, bool keep_alive, unsigned version) {
    std::string head;
    head.reserve(192 + 48 * response.headers.fields().size());
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(response.status))));
    head += "\r\n";
    for (const auto& [name, value] : response.headers.fields()) {
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection")) {
            continue;
        }
        head += name;
        head += ": ";
        head += single_line(value);
        head += "\r\n";
    }
    if (!carries_no_body(response.status)) {
        head += "Content-Length: ";
        head += std::to_string(response.body.size());
        head += "\r\n";
    }
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

asio::awaitable<void> write_header_only(beast::tcp_stream& stream, bhttp::response<bhttp::empty_body>& message) {
    bhttp::response_serializer<bhttp::empty_body> serializer(message);
    co_await bhttp::async_write_header(stream, serializer, asio::use_awaitable);
}

// Waits until the socket takes more bytes, for at most `idle`.
asio::awaitable<void> wait_writable(tcp::socket& socket, Clock::duration idle) {
    asio::steady_timer timer(socket.get_executor(), idle);
    auto outcome = co_await (socket.async_wait(tcp::socket::wait_write, asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) throw boost::system::system_error(beast::error::timeout);
}

asio::awaitable<std::uint64_t> send_file_part(beast::tcp_stream& stream, int fd, std::uint64_t first,
                                              std::uint64_t length, Clock::duration idle) {
    stream.expires_never();
    tcp::socket& socket = stream.socket();
    socket.native_non_blocking(true);
    off_t offset = static_cast<off_t>(first);
    std::uint64_t sent = 0;
    while (sent < length) {
        const ssize_t n =
            ::sendfile(socket.native_handle(), fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                 length - sent, SENDFILE_STEP)));
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            // A fast reader never fills the socket, so without this a large file would keep
            // the loop from every other connection until its last byte.
            if (sent < length) co_await asio::post(socket.get_executor(), asio::use_awaitable);
        } else if (n == 0) {
            // The file shrank: the promised length cannot be kept, so the connection ends.
            throw boost::system::system_error(asio::error::eof);
        } else if (errno == EAGAIN) {
            co_await wait_writable(socket, idle);
        } else if (errno != EINTR) {
            throw boost::system::system_error(errno, boost::system::system_category());
        }
    }
    co_return sent;
}

asio::awaitable<std::uint64_t> write_file(beast::tcp_stream& stream, const Request& request, Response& response,
                                          bool keep_alive, unsigned version, Clock::duration idle) {
    const std::uint64_t size = response.file->size();
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (response.status == 200) {
        const std::string* asked = request.headers.find("Range");
        RangeDecision range = decide_byte_range(asked ? std::optional<std::string_view>(*asked) : std::nullopt, size);
        if (range.kind == RangeDecision::Kind::partial) {
            response.status = 206;
            response.headers.set("Content-Range", content_range(range.range, size));
            first = range.range.first;
            length = range.range.length();
        } else if (range.kind == RangeDecision::Kind::unsatisfiable) {
            Response refusal = Response::json(Json{{"detail", "Range Not Satisfiable"}}, 416);
            refusal.headers.set("Content-Range", unsatisfiable_content_range(size));
            bhttp::response<bhttp::string_body> message;
            fill_header(message, refusal, keep_alive, version);
            message.body() = std::move(refusal.body);
            message.prepare_payload();
            co_await bhttp::async_write(stream, message, asio::use_awaitable);
            response.status = 416;
            co_return message.body().size();
        }
    }
    bhttp::response<bhttp::empty_body> message;
    fill_header(message, response, keep_alive, version);
    message.set(bhttp::field::accept_ranges, "bytes");
    message.content_length(length);
    co_await write_header_only(stream, message);
    if (request.method == "HEAD" || length == 0) co_return 0;
    co_return co_await send_file_part(stream, response.file->fd(), first, length, idle);
}

// Hands a producer's pieces to the socket as chunks, one at a time.
class ChunkWriter final : public BodyWriter {
public:
    ChunkWriter(async::EventLoop& loop, beast::tcp_stream& stream, Clock::duration idle)
        : loop_(loop), stream_(stream), idle_(idle) {}

    async::Task<void> write(std::string_view bytes) override {
        if (bytes.empty()) co_return;  // an empty chunk would end the body
        co_await from_asio(loop_, write_chunk(bytes));
        sent_ += bytes.size();
    }
    std::uint64_t sent() const { return sent_; }

private:
    asio::awaitable<void> write_chunk(std::string_view bytes) {
        stream_.expires_after(idle_);
        boost::system::error_code ec;
        co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw ConnectionLost("the connection ended during a generated body");
    }

    async::EventLoop& loop_;
    beast::tcp_stream& stream_;
    Clock::duration idle_;
    std::uint64_t sent_ = 0;
};

asio::awaitable<std::uint64_t> write_generated(ServerState& state, beast::tcp_stream& stream, const Request& request,
                                               Response& response, bool keep_alive, unsigned version,
                                               Clock::duration idle) {
    bhttp::response<bhttp::empty_body> message;
    fill_header(message, response, keep_alive, version);
    message.chunked(true);
    co_await write_header_only(stream, message);
    if (request.method == "HEAD") co_return 0;
    auto writer = std::make_unique<ChunkWriter>(state.loop, stream, idle);
    async::Task<void> producing = response.producer(*writer);
    // A producer that fails leaves the body without its last chunk: the client sees it
    // cut short, and the connection ends.
    co_await await_task(state.loop, producing);
    stream.expires_after(idle);
    co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::use_awaitable);
    co_return writer->sent();
}

}  // namespace

asio::awaitable<std::uint64_t> write_response(ServerState& state, beast::tcp_stream& stream, const Request& request,
                                              Response& response, bool keep_alive, unsigned version) {
    const auto idle = std::chrono::duration_cast<Clock::duration>(state.settings.idle_timeout);
    stream.expires_after(idle);
    if (response.file) co_return co_await write_file(stream, request, response, keep_alive, version, idle);
    if (response.producer) {
        co_return co_await write_generated(state, stream, request, response, keep_alive, version, idle);
    }
    if (request.method == "HEAD") {
        bhttp::response<bhttp::empty_body> message;
        fill_header(message, response, keep_alive, version);
        message.content_length(response.body.size());
        co_await write_header_only(stream, message);
        co_return 0;
    }
    // Most answers are small in-memory bodies: the header is laid out by hand and goes out
    // with the body in one gathered write, without the general serializer's machinery.
    const std::string head = in_memory_head(response, keep_alive, version);
    const std::size_t body_size = carries_no_body(response.status) ? 0 : response.body.size();
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(response.body.data(), body_size)};
    co_await asio::async_write(stream, pieces, asio::use_awaitable);
    co_return body_size;
}

}  // namespace tc::http::transport
