// The one path by which answers reach the socket: in-memory bodies, files sent from their
// open descriptor with sendfile(2) (a single byte range on request), generated bodies in
// chunked coding, and HEAD answers. Each write may stall for the idle
// time-out, never longer; a client that stops reading stalls only its own connection.
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>

#include "http/byte_range.hpp"
#include "http/head_writer.hpp"
#include "http/streams.hpp"
#include "http/transport.hpp"

namespace tc::http::transport {

namespace bhttp = beast::http;

namespace {

// Each step is followed by a pass of the loop: small enough that a request arriving meanwhile
// waits well under a millisecond, large enough that a fast download stays at full speed.
constexpr std::size_t SENDFILE_STEP = 256 * 1024;

async::Task<void> write_head(SocketStream& stream, const std::string& head) {
    co_await asio::async_write(stream, asio::buffer(head), async::use_task);
}

// Writes a head and an in-memory body in one gathered write.
async::Task<void> write_head_and_body(SocketStream& stream, const std::string& head, std::string_view body) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
    co_await asio::async_write(stream, pieces, async::use_task);
}

// An answer whose body is in memory (HEAD answers announce its length and leave it out).
async::Task<std::uint64_t> write_in_memory(SocketStream& stream, const Request& request, const Response& response,
                                           bool keep_alive, unsigned version) {
    const std::string head =
        answer_head(response.status, response.headers, BodyFraming::of_length(response.body.size()), keep_alive, version);
    const bool body_goes_out = request.method != "HEAD" && !status_carries_no_body(response.status);
    const std::string_view body = body_goes_out ? std::string_view(response.body) : std::string_view();
    co_await write_head_and_body(stream, head, body);
    co_return body.size();
}

// Waits until the socket takes more bytes, for at most `idle`: past it the wait is
// cancelled and the answer given up.
async::Task<void> wait_writable(async::EventLoop& loop, tcp::socket& socket, Clock::duration idle) {
    bool timed_out = false;
    async::Timer watchdog(loop);
    auto give_up = [&socket, &timed_out] {
        timed_out = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    };
    watchdog.start(idle, std::move(give_up));
    boost::system::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(async::use_task, ec));
    watchdog.cancel();
    if (timed_out) throw boost::system::system_error(beast::error::timeout);
    if (ec) throw boost::system::system_error(ec);
}

async::Task<std::uint64_t> send_file_part(async::EventLoop& loop, SocketStream& stream, int fd,
                                          std::uint64_t first, std::uint64_t length, Clock::duration idle) {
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
            if (sent < length) co_await asio::post(socket.get_executor(), async::use_task);
        } else if (n == 0) {
            // The file shrank: the promised length cannot be kept, so the connection ends.
            throw boost::system::system_error(asio::error::eof);
        } else if (errno == EAGAIN) {
            co_await wait_writable(loop, socket, idle);
        } else if (errno != EINTR) {
            throw boost::system::system_error(errno, boost::system::system_category());
        }
    }
    co_return sent;
}

// TLS cannot hand the file to the kernel: it is read in steps, each written through the
// stream (and encrypted there) under the idle time-out.
async::Task<std::uint64_t> copy_file_part(SocketStream& stream, int fd, std::uint64_t first, std::uint64_t length,
                                          Clock::duration idle) {
    auto step = std::make_unique_for_overwrite<char[]>(SENDFILE_STEP);
    std::uint64_t sent = 0;
    while (sent < length) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, SENDFILE_STEP));
        const ssize_t n = ::pread(fd, step.get(), wanted, static_cast<off_t>(first + sent));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw boost::system::system_error(errno, boost::system::system_category());
        if (n == 0) throw boost::system::system_error(asio::error::eof);  // the file shrank
        stream.expires_after(idle);
        co_await asio::async_write(stream, asio::buffer(step.get(), static_cast<std::size_t>(n)), async::use_task);
        sent += static_cast<std::uint64_t>(n);
    }
    co_return sent;
}

async::Task<std::uint64_t> write_file(async::EventLoop& loop, SocketStream& stream, const Request& request,
                                      Response& response, bool keep_alive, unsigned version, Clock::duration idle) {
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
            response.status = 416;
            co_return co_await write_in_memory(stream, request, refusal, keep_alive, version);
        }
    }
    response.headers.set("Accept-Ranges", "bytes");
    const std::string head =
        answer_head(response.status, response.headers, BodyFraming::of_length(length), keep_alive, version);
    co_await write_head(stream, head);
    if (request.method == "HEAD" || length == 0) co_return 0;
    if (stream.secure()) co_return co_await copy_file_part(stream, response.file->fd(), first, length, idle);
    co_return co_await send_file_part(loop, stream, response.file->fd(), first, length, idle);
}

// Hands a producer's pieces to the socket as chunks, one at a time.
class ChunkWriter final : public BodyWriter {
public:
    ChunkWriter(SocketStream& stream, Clock::duration idle) : stream_(stream), idle_(idle) {}

    async::Task<void> write(std::string_view bytes) override {
        if (bytes.empty()) co_return;  // an empty chunk would end the body
        stream_.expires_after(idle_);
        boost::system::error_code ec;
        co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                   asio::redirect_error(async::use_task, ec));
        if (ec) throw ConnectionLost("the connection ended during a generated body");
        sent_ += bytes.size();
    }
    std::uint64_t sent() const { return sent_; }

private:
    SocketStream& stream_;
    Clock::duration idle_;
    std::uint64_t sent_ = 0;
};

async::Task<std::uint64_t> write_generated(SocketStream& stream, const Request& request, Response& response,
                                           bool keep_alive, unsigned version, Clock::duration idle) {
    const std::string head = answer_head(response.status, response.headers, BodyFraming::chunked(), keep_alive, version);
    co_await write_head(stream, head);
    if (request.method == "HEAD") co_return 0;
    auto writer = std::make_unique<ChunkWriter>(stream, idle);
    async::Task<void> producing = response.producer(*writer);
    // A producer that fails leaves the body without its last chunk: the client sees it
    // cut short, and the connection ends.
    co_await producing;
    stream.expires_after(idle);
    co_await asio::async_write(stream, bhttp::make_chunk_last(), async::use_task);
    co_return writer->sent();
}

}  // namespace

async::Task<std::uint64_t> write_response(ServerState& state, SocketStream& stream, const Request& request,
                                              Response& response, bool keep_alive, unsigned version) {
    const auto idle = std::chrono::duration_cast<Clock::duration>(state.settings.idle_timeout);
    stream.expires_after(idle);
    if (response.file) co_return co_await write_file(state.loop, stream, request, response, keep_alive, version, idle);
    if (response.producer) {
        co_return co_await write_generated(stream, request, response, keep_alive, version, idle);
    }
    co_return co_await write_in_memory(stream, request, response, keep_alive, version);
}

}  // namespace tc::http::transport
