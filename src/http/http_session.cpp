// One HTTP/1.1 connection: requests in turn, each through a header phase (the application
// decides what needs no body before any body byte is read), then its body, its handler and
// its answer.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "http/head_writer.hpp"
#include "http/streams.hpp"
#include "http/transport.hpp"
#include "utils/logging.hpp"

namespace tc::http::transport {

namespace bhttp = beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

namespace {

constexpr std::size_t HEADER_LIMIT = 16 * 1024;
constexpr std::size_t BODY_CHUNK = 64 * 1024;
// A streamed body is handed over in pieces of up to this size: large reads keep the
// per-byte cost of a big upload near that of a plain read loop.
constexpr std::size_t STREAMED_CHUNK = 256 * 1024;
// Room for socket reads while a body arrives (the header needs far less): a chunked
// streamed body is read through the parser in steps of this size, a buffered one in
// smaller steps, as its memory is counted.
constexpr std::size_t STREAMED_READ_ROOM = BODY_CHUNK;
constexpr std::size_t BUFFERED_READ_ROOM = 16 * 1024;
constexpr std::size_t IDLE_READ_ROOM = 4 * 1024;
// A body left unread after an early answer is read and dropped up to this size, so the
// connection can stay open; a bigger one closes it.
constexpr std::uint64_t DRAIN_LIMIT = 64 * 1024;
// After an early answer the peer may still be sending; reading on a little before closing
// keeps the kernel from resetting the connection (and losing the answer).
constexpr std::size_t LINGER_BYTES = 1 << 20;
constexpr std::chrono::seconds LINGER_TIME{2};
// A TLS connection's first read: room for a usual ClientHello in one piece.
constexpr std::size_t TLS_FIRST_READ = 2048;
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("server");
    return instance;
}

// Whether a comma-separated header list holds this token (case-insensitively).
bool lists_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_websocket_upgrade(const bhttp::request<bhttp::buffer_body>& header) {
    return header.version() >= 11 && header.method() == bhttp::verb::get &&
           lists_token(header[bhttp::field::connection], "upgrade") &&
           lists_token(header[bhttp::field::upgrade], "websocket");
}

// Fills the request from the header; false when the target is not a valid origin-form.
bool read_header(const Parser& parser, Request& request) {
    const auto& header = parser.get();
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    auto parsed = boost::urls::parse_origin_form(request.target);
    if (!parsed) return false;
    // Built in one step: assigning "/" afterwards draws a false -Wrestrict from g++ 12.
    const std::string path = parsed->path();
    request.path = path.empty() ? std::string(1, '/') : path;
    request.raw_query = std::string(parsed->encoded_query());
    for (const auto& param : parsed->params()) request.query.emplace_back(param.key, param.value);
    for (const auto& field : header) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = parser.content_length()) request.content_length = *length;
    request.has_body = !parser.is_done();
    request.websocket_upgrade = is_websocket_upgrade(header);
    return true;
}

// Framing that a proxy in front could read differently is refused outright: a
// Transfer-Encoding that does not end in chunked, and HTTP/1.1 without exactly one Host.
bool framing_is_sound(const Parser& parser) {
    const auto& header = parser.get();
    if (header.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) return false;
    if (header.version() >= 11 && header.count(bhttp::field::host) != 1) return false;
    return true;
}

Response error_answer(int status, const char* detail) { return Response::json(Json{{"detail", detail}}, status); }

}  // namespace

bool quiet_end(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

namespace {

// One request and its answer. Lives on the heap: g++ 12 mishandles objects with
// destructors that live across suspension points inside loops.
struct Exchange {
    explicit Exchange(BodyBudget& budget) : lease(budget) {}
    Parser parser;
    Request request;
    Response response;
    BudgetLease lease;
    Clock::time_point started = Clock::now();
    unsigned version = 11;
    bool keep_alive = false;
    bool connection_lost = false;         // a streamed body ended with the connection
    std::unique_ptr<char[]> chunk;        // a streamed body's current piece
    // A streamed body of declared length is read straight into `chunk`, past the parser
    // (which would copy each byte once more); this counts what is still to come.
    std::optional<std::uint64_t> unread_length;

    bool body_complete() const { return unread_length ? *unread_length == 0 : parser.is_done(); }
};

class Session {
public:
    Session(ServerState& state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {
        connection_.stream = &stream_;
        listed_ = state_.connections.insert(state_.connections.end(), &connection_);
        state_.connections_peak = std::max(state_.connections_peak, state_.connections.size());
        boost::system::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) peer_ = remote.address().to_string();
    }
    // Erased by position: searching the list would make closing many connections quadratic.
    ~Session() { state_.connections.erase(listed_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    async::Task<void> run() {
        try {
            bool first = true;
            bool open = true;
            if (state_.tls) open = co_await start_tls();
            while (open && !state_.stopping) {
                open = co_await serve_one(first);
                first = false;
            }
        } catch (const boost::system::system_error& e) {
            if (!quiet_end(e.code())) logger()->debug("Connection ended: {}", e.code().message());
        } catch (const ConnectionLost&) {
            // The peer left during a transfer.
        } catch (const std::exception& e) {
            logger()->error("Connection failed: {}", e.what());
        }
        co_await close();
    }

private:
    // A TLS client opens with a handshake record; anything else is a plain HTTP client, told
    // in clear where to go. The handshake falls under the header time-out, and meanwhile the
    // connection counts against the cap like any other.
    async::Task<bool> start_tls() {
        const Clock::time_point until = Clock::now() + state_.settings.header_timeout;
        stream_.expires_after(state_.settings.header_timeout);
        boost::system::error_code ec;
        const std::size_t got = co_await stream_.async_read_some(buffer_.prepare(TLS_FIRST_READ),
                                                                 asio::redirect_error(async::use_task, ec));
        if (ec || got == 0) co_return false;
        buffer_.commit(got);
        if (static_cast<const unsigned char*>(buffer_.data().data())[0] != TLS_HANDSHAKE_RECORD) {
            co_await refuse_plain_http();
            co_return false;
        }
        stream_.start_tls(state_.tls->share_context());
        stream_.expires_after(until - Clock::now());  // one time-out for the first bytes and the handshake
        co_await stream_.async_tls_handshake(buffer_.data(), asio::redirect_error(async::use_task, ec));
        buffer_.consume(buffer_.size());
        if (ec) {
            if (!quiet_end(ec)) logger()->debug("TLS handshake failed: {}", ec.message());
            co_return false;
        }
        co_return true;
    }

    async::Task<void> refuse_plain_http() {
        static const std::string body = "This port speaks HTTPS only: use https:// in the address.\n";
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        boost::system::error_code ec;
        stream_.expires_after(state_.settings.idle_timeout);
        co_await asio::async_write(stream_, asio::buffer(answer), asio::redirect_error(async::use_task, ec));
        buffer_.consume(buffer_.size());
        unread_body_ = true;  // the rest of its request is read and dropped, so the answer is not lost to a reset
    }

    async::Task<bool> serve_one(bool first) {
        auto exchange = std::make_unique<Exchange>(state_.budget);
        Parser& parser = exchange->parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // the route's limit applies once it is known
        boost::system::error_code ec;
        stream_.expires_after(first ? state_.settings.header_timeout : state_.settings.keep_alive_timeout);
        co_await bhttp::async_read_header(stream_, buffer_, parser, asio::redirect_error(async::use_task, ec));
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                exchange->response = error_answer(431, "Request header fields too large");
                co_await finish(*exchange);
            } else if (!quiet_end(ec)) {
                exchange->response = error_answer(400, "Bad Request");
                co_await finish(*exchange);
            }
            co_return false;
        }
        connection_.busy = true;
        exchange->started = Clock::now();
        exchange->version = parser.get().version();
        exchange->keep_alive = parser.get().keep_alive() && !state_.stopping;
        Request& request = exchange->request;
        const bool readable = read_header(parser, request);
        if (!readable || !framing_is_sound(parser)) {
            exchange->response = error_answer(400, "Bad Request");
            exchange->keep_alive = false;
            unread_body_ = !parser.is_done();
            co_return co_await finish(*exchange);
        }
        request.peer_address = peer_;
        request.listening_on_loopback = state_.loopback;
        request.over_tls = stream_.secure();

        Admission admission = state_.app.admit(request);
        if (admission.answer) {
            exchange->response = std::move(*admission.answer);
            bool drained = parser.is_done();
            if (!drained) drained = co_await drain_small_body(parser);
            if (!drained) {
                exchange->keep_alive = false;
                unread_body_ = true;
            }
            co_return co_await finish(*exchange);
        }
        const Route& route = *admission.route;
        exchange->lease.claim_for(BudgetClaimant{admission.authenticated, peer_.value_or(std::string())});
        if (request.websocket_upgrade) {
            connection_.busy = true;
            co_await serve_websocket(state_, connection_, stream_, request, route);
            co_return false;
        }
        if (route.spec.body == BodyMode::streamed) co_return co_await serve_streamed(*exchange, route);

        if (!parser.is_done()) {
            co_await send_continue_if_expected(*exchange);
            parser.body_limit(route.spec.max_body_bytes);
            buffer_.reserve(BUFFERED_READ_ROOM);
            const int failure = co_await read_buffered_body(*exchange, route.spec.max_body_bytes);
            if (failure < 0) co_return false;  // the peer left or went quiet
            if (failure > 0) {
                exchange->response = failure == 413 ? error_answer(413, "Request body too large")
                                     : failure == 503 ? error_answer(503, "Server busy, try again later")
                                                      : error_answer(400, "Bad Request");
                exchange->keep_alive = false;
                unread_body_ = failure != 400;
                co_return co_await finish(*exchange);
            }
        }

        if (state_.app.answers_inline(route, request)) {
            exchange->response = state_.app.respond_inline(request, route);
        } else {
            // A handler may wait for the store's queue or a child process: no time-out meanwhile.
            stream_.expires_never();
            async::Task<Response> handling = state_.app.respond(request, route);
            exchange->response = co_await handling;
        }
        exchange->keep_alive = exchange->keep_alive && !state_.stopping;
        co_return co_await finish(*exchange);
    }

    // A streamed body is read as the handler asks for it (StreamedBody).
    async::Task<bool> serve_streamed(Exchange& exchange, const Route& route) {
        Parser& parser = exchange.parser;
        Request& request = exchange.request;
        if (!parser.is_done()) co_await send_continue_if_expected(exchange);
        parser.body_limit(route.spec.max_body_bytes);
        if (!parser.is_done()) {
            // The header phase has checked a declared length against the route's limit.
            if (!parser.chunked() && parser.content_length()) {
                exchange.unread_length = *parser.content_length();
            } else {
                buffer_.reserve(STREAMED_READ_ROOM);
            }
        }
        auto body = std::make_unique<StreamedBody>(*this, exchange);
        request.body_stream = body.get();
        stream_.expires_never();
        async::Task<Response> handling = state_.app.respond(request, route);
        exchange.response = co_await handling;
        request.body_stream = nullptr;
        if (exchange.connection_lost) co_return false;
        if (!exchange.body_complete()) {
            // The handler answered without taking the whole body.
            exchange.keep_alive = false;
            unread_body_ = true;
        }
        exchange.keep_alive = exchange.keep_alive && !state_.stopping;
        co_return co_await finish(exchange);
    }

    // A client that holds its body back until asked ("Expect: 100-continue") is asked now,
    // once the request has been admitted to the reading of its body.
    async::Task<void> send_continue_if_expected(const Exchange& exchange) {
        if (!beast::iequals(exchange.parser.get()[bhttp::field::expect], "100-continue")) co_return;
        const std::string head = continue_head(exchange.version);
        stream_.expires_after(state_.settings.idle_timeout);
        co_await asio::async_write(stream_, asio::buffer(head), async::use_task);
    }

    // The next piece of a streamed body, read from the socket now.
    async::Task<std::optional<std::string_view>> read_chunk(Exchange& exchange) {
        if (exchange.body_complete()) co_return std::nullopt;
        if (!exchange.chunk) {
            // A small declared body needs no more room than its length.
            const std::uint64_t room = std::min<std::uint64_t>(exchange.unread_length.value_or(STREAMED_CHUNK),
                                                               STREAMED_CHUNK);
            exchange.chunk = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(room));
        }
        if (exchange.unread_length) co_return co_await read_declared_chunk(exchange);
        Parser& parser = exchange.parser;
        boost::system::error_code ec;
        while (true) {
            if (buffer_.size() == 0) co_await state_.read_turns.wait();
            auto& target = parser.get().body();
            target.data = exchange.chunk.get();
            target.size = STREAMED_CHUNK;
            target.more = true;
            stream_.expires_after(state_.settings.idle_timeout);
            co_await bhttp::async_read_some(stream_, buffer_, parser, asio::redirect_error(async::use_task, ec));
            const std::size_t got = STREAMED_CHUNK - parser.get().body().size;
            if (ec && ec != bhttp::error::need_buffer) {
                if (ec == bhttp::error::body_limit) {
                    exchange.keep_alive = false;
                    throw HttpError(413, "Request body too large");
                }
                body_read_failed(exchange, ec);
            }
            if (got > 0) co_return std::string_view(exchange.chunk.get(), got);
            if (parser.is_done()) co_return std::nullopt;
        }
    }

    // A piece of a body of declared length: first what arrived with the header, then
    // socket reads of at most what is left, so a pipelined request stays unread.
    async::Task<std::string_view> read_declared_chunk(Exchange& exchange) {
        std::uint64_t& left = *exchange.unread_length;
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, STREAMED_CHUNK));
        std::size_t got = 0;
        if (buffer_.size() > 0) {
            got = asio::buffer_copy(asio::buffer(exchange.chunk.get(), wanted), buffer_.data());
            buffer_.consume(got);
        } else {
            co_await state_.read_turns.wait();
            boost::system::error_code ec;
            stream_.expires_after(state_.settings.idle_timeout);
            got = co_await stream_.async_read_some(asio::buffer(exchange.chunk.get(), wanted),
                                                   asio::redirect_error(async::use_task, ec));
            if (ec) body_read_failed(exchange, ec);
        }
        left -= got;
        co_return std::string_view(exchange.chunk.get(), got);
    }

    [[noreturn]] static void body_read_failed(Exchange& exchange, const boost::system::error_code& ec) {
        exchange.keep_alive = false;
        if (quiet_end(ec)) {
            exchange.connection_lost = true;
            throw ConnectionLost("the connection ended during the request body");
        }
        throw HttpError(400, "Bad Request");
    }

    class StreamedBody final : public RequestBody {
    public:
        StreamedBody(Session& session, Exchange& exchange) : session_(session), exchange_(exchange) {}
        async::Task<std::optional<std::string_view>> read() override { return session_.read_chunk(exchange_); }

    private:
        Session& session_;
        Exchange& exchange_;
    };

    // Writes the answer and logs it; returns whether the connection stays open.
    async::Task<bool> finish(Exchange& exchange) {
        const std::uint64_t sent = co_await write_response(state_, stream_, exchange.request, exchange.response,
                                                           exchange.keep_alive, exchange.version);
        if (!exchange.request.method.empty()) {
            state_.log_access(exchange.request.method, exchange.request.target, exchange.response.status, sent,
                                     Clock::now() - exchange.started, peer_);
        }
        connection_.busy = false;
        connection_.idle_since = Clock::now();
        if (buffer_.capacity() > IDLE_READ_ROOM) buffer_.shrink_to_fit();  // idle connections stay small
        co_return exchange.keep_alive;
    }

    // Whether the rest of the body is still to be read from the socket (and so waits for its
    // turn): a small body that came with the header is taken from the buffer at once.
    bool must_reach_socket(const Parser& parser) const {
        const auto remaining = parser.content_length_remaining();  // a boost::optional
        return !remaining || buffer_.size() < *remaining;
    }

    // Reads the body into request.body in chunks, taking memory from the shared budget as
    // it grows. 0 when complete, -1 when the peer left, else the status to answer.
    async::Task<int> read_buffered_body(Exchange& exchange, std::size_t limit) {
        Parser& parser = exchange.parser;
        std::string& body = exchange.request.body;
        const auto patience = std::chrono::duration_cast<Clock::duration>(state_.settings.body_budget_wait);
        // Memory is taken as bytes arrive, not as declared: a client that announces a body
        // and stalls holds nothing.
        if (parser.content_length()) limit = std::min<std::size_t>(limit, *parser.content_length());
        boost::system::error_code ec;
        while (!parser.is_done()) {
            if (must_reach_socket(parser)) co_await state_.read_turns.wait();
            const std::size_t used = body.size();
            if (used == body.capacity()) {
                const std::size_t grown = std::min(std::max(2 * body.capacity(), BODY_CHUNK), limit);
                if (grown <= used) co_return 413;
                // Bound before it is tested (g++ 12, see BudgetLease).
                const bool granted = co_await exchange.lease.grow_to(grown, patience);
                if (!granted) co_return 503;
                body.reserve(grown);
            }
            // Growing the text zero-fills it: offer one read's worth at a time, so memory
            // is touched as bytes arrive, not ahead of them (reserved room stays untouched).
            const std::size_t room = std::min(body.capacity() - used, BUFFERED_READ_ROOM);
            body.resize(used + room);
            auto& target = parser.get().body();
            target.data = body.data() + used;
            target.size = room;
            target.more = true;
            stream_.expires_after(state_.settings.idle_timeout);
            co_await bhttp::async_read_some(stream_, buffer_, parser, asio::redirect_error(async::use_task, ec));
            body.resize(used + room - parser.get().body().size);
            if (ec == bhttp::error::need_buffer) continue;
            if (ec == bhttp::error::body_limit) co_return 413;
            if (ec) co_return quiet_end(ec) ? -1 : 400;
        }
        co_return 0;
    }

    // Reads and drops a small declared body that no handler will see; false when it is
    // too big (or chunked) to be worth it, or did not arrive.
    async::Task<bool> drain_small_body(Parser& parser) {
        if (!parser.content_length() || *parser.content_length() > DRAIN_LIMIT) co_return false;
        auto scratch = std::make_unique_for_overwrite<char[]>(BODY_CHUNK);
        boost::system::error_code ec;
        while (!parser.is_done()) {
            if (must_reach_socket(parser)) co_await state_.read_turns.wait();
            auto& target = parser.get().body();
            target.data = scratch.get();
            target.size = BODY_CHUNK;
            target.more = true;
            stream_.expires_after(state_.settings.idle_timeout);
            co_await bhttp::async_read_some(stream_, buffer_, parser, asio::redirect_error(async::use_task, ec));
            if (ec && ec != bhttp::error::need_buffer) co_return false;
        }
        co_return true;
    }

    async::Task<void> close() {
        if (!stream_.valid()) co_return;  // a WebSocket took the stream and has closed it
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (unread_body_ && stream_.socket().is_open()) {
            // Reads on briefly and drops what comes, so closing does not reset the
            // connection before the peer has read our answer.
            auto scratch = std::make_unique_for_overwrite<char[]>(BODY_CHUNK);
            std::size_t dropped = 0;
            stream_.expires_after(LINGER_TIME);
            while (dropped < LINGER_BYTES && !ignored) {
                dropped += co_await stream_.async_read_some(asio::buffer(scratch.get(), BODY_CHUNK),
                                                            asio::redirect_error(async::use_task, ignored));
            }
        }
        stream_.socket().close(ignored);
    }

    ServerState& state_;
    SocketStream stream_;
    beast::flat_buffer buffer_;
    Connection connection_;
    std::list<Connection*>::iterator listed_;
    std::optional<std::string> peer_;
    bool unread_body_ = false;
};

}  // namespace

async::Task<void> serve_connection(ServerState& state, tcp::socket socket) {
    auto session = std::make_unique<Session>(state, std::move(socket));
    co_await session->run();
}

}  // namespace tc::http::transport
