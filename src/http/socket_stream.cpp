// The plain layer under a connection, and the switch to TLS (tls_layer.cpp).
#include "http/socket_stream.hpp"

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "http/tls_layer.hpp"

namespace tc::http::transport {

namespace {

// Beast finds the teardown of each stream type by argument-dependent lookup.
template <class Stream>
void close_async(beast::role_type role, Stream& stream, DoneCompletion done) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream, std::move(done));
}

// The blocking counterpart of close_async, for a teardown that must be done before the call
// returns.
template <class Stream>
void close_now(beast::role_type role, Stream& stream, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream, ec);
}

// The layer a connection starts with: each call goes straight to the beast::tcp_stream, whose
// expiry set through expire_after bounds it.
class PlainLayer final : public SocketStream::Layer {
public:
    explicit PlainLayer(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}
    // Builds the layer around a tcp_stream that already exists, keeping its socket.
    explicit PlainLayer(beast::tcp_stream&& tcp) : tcp_(std::move(tcp)) {}
    beast::tcp_stream& tcp() override { return tcp_; }
    bool secure() const override { return false; }
    // Only one buffer is read, the first non-empty one that SocketStream::async_read_some picked,
    // so a short read is normal and callers read again.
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
    // No duration clears the expiry, so later reads and writes may wait without limit.
    void expire_after(std::optional<std::chrono::steady_clock::duration> after) override {
        if (after) {
            tcp_.expires_after(*after);
        } else {
            tcp_.expires_never();
        }
    }

private:
    beast::tcp_stream tcp_;
};

}  // namespace

// The default for layers without TLS: the handshake fails at once with operation_not_supported and
// zero bytes used.
void SocketStream::Layer::handshake(asio::const_buffer, IoCompletion done) {
    done(asio::error::operation_not_supported, 0);
}

SocketStream::SocketStream(asio::ip::tcp::socket socket) : layer_(std::make_unique<PlainLayer>(std::move(socket))) {}

SocketStream::~SocketStream() = default;

// The TCP stream is moved out of the current layer into the new TLS layer; the old layer, left
// with a moved-from stream, is freed only when the assignment replaces it.
void SocketStream::start_tls(ssl_ctx_st* context) { layer_ = make_tls_layer(std::move(layer_->tcp()), context); }

// Reached from Beast's WebSocket code by argument-dependent lookup on SocketStream, it runs the
// blocking teardown of whichever layer is current.
void teardown(beast::role_type role, SocketStream& stream, boost::system::error_code& ec) {
    stream.layer().teardown_now(role, ec);
}

// The close error is dropped, so closing a socket already closed stays silent.
void beast_close_socket(SocketStream& stream) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

}  // namespace tc::http::transport
