// The two layers under a connection: plain TCP, and TLS through Beast's SSL stream (whose
// flat buffer joins a gathered write into one record instead of one per piece).
#include "http/socket_stream.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tc::http::transport {

namespace {

// Beast finds the teardown of each stream type by argument-dependent lookup.
template <class Stream>
void close_async(beast::role_type role, Stream& stream, DoneCompletion done) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream, std::move(done));
}

template <class Stream>
void close_now(beast::role_type role, Stream& stream, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream, ec);
}

// Beast's buffered handshake checks its handler against the signature of the plain one
// too, so the handler answers both (the operation calls the first).
struct BufferedHandshakeDone {
    IoCompletion done;
    void operator()(boost::system::error_code ec, std::size_t used) { done(ec, used); }
    void operator()(boost::system::error_code ec) { done(ec, 0); }
};

class PlainLayer final : public SocketStream::Layer {
public:
    explicit PlainLayer(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}
    explicit PlainLayer(beast::tcp_stream&& tcp) : tcp_(std::move(tcp)) {}
    beast::tcp_stream& tcp() override { return tcp_; }
    bool secure() const override { return false; }
    void read_some(asio::mutable_buffer buffer, IoCompletion done) override {
        tcp_.async_read_some(buffer, std::move(done));
    }
    void write_some(GatherBuffers buffers, IoCompletion done) override {
        tcp_.async_write_some(buffers, std::move(done));
    }
    void teardown(beast::role_type role, DoneCompletion done) override {
        close_async(role, tcp_, std::move(done));
    }
    void teardown_now(beast::role_type role, boost::system::error_code& ec) override {
        close_now(role, tcp_, ec);
    }

private:
    beast::tcp_stream tcp_;
};

class TlsLayer final : public SocketStream::Layer {
public:
    TlsLayer(beast::tcp_stream&& tcp, asio::ssl::context& context) : tls_(std::move(tcp), context) {}
    beast::tcp_stream& tcp() override { return tls_.next_layer(); }
    bool secure() const override { return true; }
    void read_some(asio::mutable_buffer buffer, IoCompletion done) override {
        tls_.async_read_some(buffer, std::move(done));
    }
    void write_some(GatherBuffers buffers, IoCompletion done) override {
        tls_.async_write_some(buffers, std::move(done));
    }
    void teardown(beast::role_type role, DoneCompletion done) override {
        close_async(role, tls_, std::move(done));
    }
    void teardown_now(beast::role_type role, boost::system::error_code& ec) override {
        close_now(role, tls_, ec);
    }
    void handshake(asio::const_buffer already_read, IoCompletion done) override {
        tls_.async_handshake(asio::ssl::stream_base::server, already_read, BufferedHandshakeDone{std::move(done)});
    }

private:
    beast::ssl_stream<beast::tcp_stream> tls_;
};

}  // namespace

void SocketStream::Layer::handshake(asio::const_buffer, IoCompletion done) {
    done(asio::error::operation_not_supported, 0);
}

SocketStream::SocketStream(asio::ip::tcp::socket socket) : layer_(std::make_unique<PlainLayer>(std::move(socket))) {}

SocketStream::~SocketStream() = default;

void SocketStream::start_tls(ssl_ctx_st* context) {
    // The wrapper frees its reference at the end of this scope; the connection's own
    // OpenSSL object holds another.
    asio::ssl::context wrapper(context);
    layer_ = std::make_unique<TlsLayer>(std::move(layer_->tcp()), wrapper);
}

void teardown(beast::role_type role, SocketStream& stream, boost::system::error_code& ec) {
    stream.layer().teardown_now(role, ec);
}

void beast_close_socket(SocketStream& stream) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

}  // namespace tc::http::transport
