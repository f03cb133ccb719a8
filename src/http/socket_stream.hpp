#pragma once
// The byte stream under one connection: the TCP stream itself, or TLS over it. One type for
// both, so the HTTP session, the response writer and the WebSocket code are compiled once
// (they are the slowest units of the tree) rather than once per kind of stream. The price is
// one virtual call and one small allocation for the handler of each read or write.
//
// TLS runs OpenSSL straight on the socket (tls_layer.cpp) rather than through Asio's SSL
// stream: that one keeps two 17 KiB record buffers and a 34 KiB BIO pair per connection for
// its whole life, about 70 KiB for every idle connection; here an idle connection keeps only
// OpenSSL's session state, its record buffers released between records.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tc::http::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A completion handler behind one virtual call. It carries no executor of its own, so the
// operation completes on the I/O object's executor: the one event-loop thread.
template <class... Args>
class ErasedHandler {
public:
    template <class Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, ErasedHandler>)
    explicit ErasedHandler(Handler&& handler)
        : held_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
    ErasedHandler(ErasedHandler&&) noexcept = default;
    ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

    // The holder is freed before the handler runs, as Asio asks of handler memory.
    void operator()(Args... args) {
        Base* held = held_.release();
        held->invoke(std::unique_ptr<Base>(held), std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void invoke(std::unique_ptr<Base> self, Args... args) = 0;
    };
    template <class Handler>
    struct Holder final : Base {
        explicit Holder(Handler&& h) : handler(std::move(h)) {}
        explicit Holder(const Handler& h) : handler(h) {}
        void invoke(std::unique_ptr<Base> self, Args... args) override {
            Handler local(std::move(handler));
            self.reset();
            std::move(local)(std::move(args)...);
        }
        Handler handler;
    };
    std::unique_ptr<Base> held_;
};

using IoCompletion = ErasedHandler<boost::system::error_code, std::size_t>;
using DoneCompletion = ErasedHandler<boost::system::error_code>;

// The first buffers of a gathered write (a write may take less than it is offered; the
// composed operations send the rest).
struct GatherBuffers {
    static constexpr std::size_t capacity = 16;
    std::array<asio::const_buffer, capacity> items;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
};

class SocketStream {
public:
    using executor_type = asio::any_io_executor;

    class Layer {
    public:
        virtual ~Layer() = default;
        virtual beast::tcp_stream& tcp() = 0;
        virtual bool secure() const = 0;
        virtual void read_some(asio::mutable_buffer buffer, IoCompletion done) = 0;
        virtual void write_some(GatherBuffers buffers, IoCompletion done) = 0;
        virtual void teardown(beast::role_type role, DoneCompletion done) = 0;
        virtual void teardown_now(beast::role_type role, boost::system::error_code& ec) = 0;
        // Every read and write from now on must finish by `after` from now; none: no limit.
        virtual void expire_after(std::optional<std::chrono::steady_clock::duration> after) = 0;
        // TLS only: the server side of the handshake, fed first with bytes already read.
        virtual void handshake(asio::const_buffer already_read, IoCompletion done);
    };

    explicit SocketStream(asio::ip::tcp::socket socket);
    SocketStream(SocketStream&&) noexcept = default;
    SocketStream& operator=(SocketStream&&) noexcept = default;
    ~SocketStream();

    // From now on the bytes go through TLS with this OpenSSL context, whose reference the
    // stream takes over.
    void start_tls(ssl_ctx_st* context);
    bool secure() const { return layer_->secure(); }
    // False once the stream has been moved away (to a WebSocket).
    bool valid() const { return layer_ != nullptr; }

    // The TCP layer: its time-outs bound every operation, TLS records included.
    beast::tcp_stream& tcp() { return layer_->tcp(); }
    asio::ip::tcp::socket& socket() { return layer_->tcp().socket(); }
    template <class Duration>
    void expires_after(Duration after) {
        layer_->expire_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
    }
    void expires_never() { layer_->expire_after(std::nullopt); }

    executor_type get_executor() noexcept { return layer_->tcp().get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        auto start = [](auto handler, Layer* layer, asio::mutable_buffer buffer) {
            layer->read_some(buffer, IoCompletion(std::move(handler)));
        };
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(start, token, layer_.get(),
                                                                                         first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        GatherBuffers gathered;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && gathered.count < GatherBuffers::capacity; ++it) {
            asio::const_buffer piece(*it);
            if (piece.size() > 0) gathered.items[gathered.count++] = piece;
        }
        auto start = [](auto handler, Layer* layer, GatherBuffers pieces) {
            layer->write_some(pieces, IoCompletion(std::move(handler)));
        };
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(start, token, layer_.get(),
                                                                                         gathered);
    }

    // Completes with the count of `already_read` bytes the handshake used.
    template <class Token>
    auto async_tls_handshake(asio::const_buffer already_read, Token&& token) {
        auto start = [](auto handler, Layer* layer, asio::const_buffer bytes) {
            layer->handshake(bytes, IoCompletion(std::move(handler)));
        };
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(start, token, layer_.get(),
                                                                                         already_read);
    }

    Layer& layer() { return *layer_; }

private:
    std::unique_ptr<Layer> layer_;
};

// How a WebSocket over this stream closes it, and how a time-out cuts it.
void teardown(beast::role_type role, SocketStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, SocketStream& stream, Handler&& handler) {
    stream.layer().teardown(role, DoneCompletion(std::forward<Handler>(handler)));
}
void beast_close_socket(SocketStream& stream);

}  // namespace tc::http::transport
