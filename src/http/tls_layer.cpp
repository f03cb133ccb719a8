// TLS on the socket itself: OpenSSL reads and writes the non-blocking descriptor, and when it
// wants more bytes (or room) the layer waits for the socket to be ready and tries again. The
// bytes read before TLS began (the ClientHello, read to tell TLS from plain HTTP) are handed
// to OpenSSL through a memory BIO first. Time-outs are deadlines on those waits.
#include "http/tls_layer.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <cstring>

namespace tc::http::transport {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Small pieces of one gathered write (an answer's head and body, a chunk and its framing) go
// out as one record.
constexpr std::size_t JOIN_LIMIT = 16 * 1024;

class TlsLayer final : public SocketStream::Layer {
public:
    TlsLayer(beast::tcp_stream&& tcp, ssl_ctx_st* context)
        : tcp_(std::move(tcp)), timer_(tcp_.get_executor()), ssl_(SSL_new(context)) {
        SSL_CTX_free(context);  // the connection's SSL holds its own reference
        tcp_.expires_never();
        tcp_.socket().native_non_blocking(true);
        socket_bio_ = BIO_new_socket(static_cast<int>(tcp_.socket().native_handle()), BIO_NOCLOSE);
        BIO_up_ref(socket_bio_);  // one reference for writing now, one for reading later
        SSL_set0_wbio(ssl_, socket_bio_);
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(ssl_);
    }
    ~TlsLayer() override {
        *alive_ = false;
        if (socket_bio_ != nullptr) BIO_free(socket_bio_);
        SSL_free(ssl_);
    }

    beast::tcp_stream& tcp() override { return tcp_; }
    bool secure() const override { return true; }

    void expire_after(std::optional<Clock::duration> after) override {
        deadline_ = after ? std::optional<Clock::time_point>(Clock::now() + *after) : std::nullopt;
    }

    void handshake(asio::const_buffer already_read, IoCompletion done) override {
        if (already_read.size() > 0) {
            BIO* prefix = BIO_new(BIO_s_mem());
            BIO_write(prefix, already_read.data(), static_cast<int>(already_read.size()));
            BIO_set_mem_eof_return(prefix, -1);  // empty means "wait for more", not end of stream
            SSL_set0_rbio(ssl_, prefix);
        } else {
            read_from_socket();
        }
        handshake_step(already_read.size(), std::move(done), false);
    }

    void read_some(asio::mutable_buffer buffer, IoCompletion done) override { read_step(buffer, std::move(done), false); }

    void write_some(GatherBuffers buffers, IoCompletion done) override { write_step(buffers, std::move(done), false); }

    // The close_notify goes out once, without waiting for the peer's; then TCP's own close.
    void teardown(beast::role_type role, DoneCompletion done) override {
        send_close_notify();
        using beast::websocket::async_teardown;
        async_teardown(role, tcp_, std::move(done));
    }
    void teardown_now(beast::role_type role, error_code& ec) override {
        send_close_notify();
        using beast::websocket::teardown;
        teardown(role, tcp_, ec);
    }

private:
    // `resumed`: called from a handler (after a wait), where the result may be handed over at
    // once; from the call that starts an operation it must be posted.
    void read_step(asio::mutable_buffer buffer, IoCompletion done, bool resumed) {
        if (!tcp_.socket().is_open()) return complete(std::move(done), asio::error::bad_descriptor, 0, resumed);
        if (buffer.size() == 0) return complete(std::move(done), {}, 0, resumed);
        clear_errors();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
        if (result == 1) return complete(std::move(done), {}, got, resumed);
        retry_or_fail(SSL_get_error(ssl_, result), std::move(done), resumed, [this, buffer](IoCompletion again) {
            read_step(buffer, std::move(again), true);
        });
    }

    // Writes as many records as the socket takes now: a large piece (a file's step) goes out
    // in one operation rather than one per 16 KiB record.
    void write_step(GatherBuffers buffers, IoCompletion done, bool resumed) {
        if (!tcp_.socket().is_open()) return complete(std::move(done), asio::error::bad_descriptor, 0, resumed);
        if (buffers.count == 0) return complete(std::move(done), {}, 0, resumed);
        thread_local std::array<char, JOIN_LIMIT> joined;
        const void* data = buffers.items[0].data();
        std::size_t size = buffers.items[0].size();
        if (buffers.count > 1) {
            std::size_t total = 0;
            for (const auto& piece : buffers) total += piece.size();
            if (total <= JOIN_LIMIT) {
                std::size_t at = 0;
                for (const auto& piece : buffers) {
                    std::memcpy(joined.data() + at, piece.data(), piece.size());
                    at += piece.size();
                }
                data = joined.data();
                size = total;
            }
        }
        std::size_t total = 0;
        int result = 1;
        while (total < size) {
            clear_errors();
            std::size_t written = 0;
            result = SSL_write_ex(ssl_, static_cast<const char*>(data) + total, size - total, &written);
            if (result != 1) break;
            total += written;
        }
        // What went out counts; the caller offers the rest again, which OpenSSL requires of
        // a write it could not finish.
        if (total > 0 || result == 1) return complete(std::move(done), {}, total, resumed);
        retry_or_fail(SSL_get_error(ssl_, result), std::move(done), resumed, [this, buffers](IoCompletion again) {
            write_step(buffers, std::move(again), true);
        });
    }

    static void clear_errors() {
        ERR_clear_error();
        errno = 0;
    }

    // Until the bytes read before TLS began are used up, OpenSSL reads from memory.
    bool read_from_socket() {
        if (socket_bio_ == nullptr) return false;
        SSL_set0_rbio(ssl_, socket_bio_);
        socket_bio_ = nullptr;
        return true;
    }

    void handshake_step(std::size_t used, IoCompletion done, bool resumed) {
        if (!tcp_.socket().is_open()) return complete(std::move(done), asio::error::bad_descriptor, 0, resumed);
        clear_errors();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return complete(std::move(done), {}, used, resumed);
        retry_or_fail(SSL_get_error(ssl_, result), std::move(done), resumed, [this, used](IoCompletion again) {
            handshake_step(used, std::move(again), true);
        });
    }

    // OpenSSL knows the descriptor by number: once the socket is closed that number may
    // belong to another connection, so nothing more is written through it.
    void send_close_notify() {
        if (failed_ || !tcp_.socket().is_open()) return;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }

    template <class Retry>
    void retry_or_fail(int error, IoCompletion done, bool resumed, Retry retry) {
        if (error == SSL_ERROR_WANT_READ && read_from_socket()) return retry(std::move(done));
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            wait(error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, std::move(done),
                 std::move(retry));
            return;
        }
        failed_ = error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL;
        complete(std::move(done), error_of(error), 0, resumed);
    }

    error_code error_of(int error) {
        if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // the peer's close_notify
        const unsigned long queued = ERR_get_error();
        ERR_clear_error();
        if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
        if (error == SSL_ERROR_SYSCALL && errno != 0) return error_code(errno, boost::system::system_category());
        return asio::ssl::error::stream_truncated;  // the peer left without a close_notify
    }

    // Waits until the socket is ready, at most until the deadline, then runs `retry`.
    template <class Retry>
    void wait(tcp::socket::wait_type what, IoCompletion done, Retry retry) {
        const unsigned round = ++round_;
        if (deadline_) {
            if (Clock::now() >= *deadline_) return complete(std::move(done), beast::error::timeout, 0, false);
            timer_.expires_at(*deadline_);
            timer_.async_wait([this, alive = alive_, round](const error_code& ec) {
                if (ec || !*alive || round != round_) return;  // cancelled, or this wait is over
                timed_out_ = round;
                error_code ignored;
                tcp_.socket().cancel(ignored);
            });
        }
        auto resume = [this, alive = alive_, round, done = std::move(done), retry = std::move(retry)](
                          const error_code& ec) mutable {
            if (!*alive) return std::move(done)(asio::error::operation_aborted, 0);
            timer_.cancel();
            if (timed_out_ == round) return std::move(done)(beast::error::timeout, 0);
            if (ec) return std::move(done)(ec, 0);
            retry(std::move(done));
        };
        tcp_.socket().async_wait(what, std::move(resume));
    }

    // Completions never run inside the call that started the operation.
    void complete(IoCompletion done, error_code ec, std::size_t bytes, bool resumed) {
        if (resumed) return done(ec, bytes);
        auto finish = [done = std::move(done), ec, bytes]() mutable { done(ec, bytes); };
        asio::post(tcp_.get_executor(), std::move(finish));
    }

    beast::tcp_stream tcp_;
    asio::steady_timer timer_;
    SSL* ssl_;
    BIO* socket_bio_ = nullptr;  // the reading side's reference, until OpenSSL reads the socket
    std::optional<Clock::time_point> deadline_;
    unsigned round_ = 0;
    unsigned timed_out_ = 0;
    bool failed_ = false;  // after a fatal error no close_notify may be sent
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<SocketStream::Layer> make_tls_layer(beast::tcp_stream&& tcp, ssl_ctx_st* context) {
    return std::make_unique<TlsLayer>(std::move(tcp), context);
}

}  // namespace tc::http::transport
