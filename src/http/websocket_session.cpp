// WebSocket routes: the handshake of an admitted upgrade request, then the route's handler
// owning the connection through the WebSocket interface. Sends go out one at a time, each
// resuming its sender once the socket has taken the frame; a send that stalls past the
// idle time-out ends the connection. Server stop closes with 1001.
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/streams.hpp"
#include "http/transport.hpp"
#include "utils/logging.hpp"

namespace tc::http::transport {

namespace bhttp = beast::http;
namespace websocket = beast::websocket;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("websocket");
    return instance;
}

// The handshake request as Beast wants it, rebuilt from what the header phase kept.
bhttp::request<bhttp::empty_body> handshake_of(const Request& request) {
    bhttp::request<bhttp::empty_body> handshake;
    handshake.method_string(request.method);
    handshake.target(request.target);
    handshake.version(11);
    for (const auto& [name, value] : request.headers.fields()) handshake.insert(name, value);
    return handshake;
}

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket(ServerState& state, SocketStream&& stream, std::size_t max_message)
        : state_(state), ws_(std::move(stream)), watchdog_(ws_.get_executor()), senders_(state.loop) {
        ws_.next_layer().expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = state.settings.header_timeout;
        timeouts.idle_timeout = state.settings.idle_timeout;  // pinged at half of it when silent
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(max_message);
        ws_.auto_fragment(false);  // a message goes out as one frame
    }

    SocketStream& transport() { return ws_.next_layer(); }

    async::Task<std::optional<WebSocketMessage>> receive() override { return receive_message(); }
    async::Task<void> send_text(std::string_view text) override { return send_frame(text, false); }
    async::Task<void> send_binary(std::string_view bytes) override { return send_frame(bytes, true); }
    async::Task<void> close(std::uint16_t code, std::string_view reason) override {
        return close_with(code, reason);
    }
    std::optional<std::uint16_t> close_code() const override { return peer_close_; }

    async::Task<bool> accept(const Request& request) {
        auto handshake = handshake_of(request);
        boost::system::error_code ec;
        co_await ws_.async_accept(handshake, asio::redirect_error(async::use_task, ec));
        if (ec) closed_ = true;
        co_return !ec;
    }

    async::Task<std::optional<WebSocketMessage>> receive_message() {
        if (closed_) co_return std::nullopt;
        read_buffer_.clear();
        boost::system::error_code ec;
        co_await ws_.async_read(read_buffer_, asio::redirect_error(async::use_task, ec));
        if (ec) {
            // The peer closed, broke the protocol, sent a message past the limit (answered
            // with 1009 by the stream itself) or went away: there is nothing more to read.
            if (ec == websocket::error::closed) peer_close_ = static_cast<std::uint16_t>(ws_.reason().code);
            closed_ = true;
            co_return std::nullopt;
        }
        std::optional<WebSocketMessage> message(std::in_place);
        message->data = beast::buffers_to_string(read_buffer_.data());
        message->binary = ws_.got_binary();
        read_buffer_.clear();
        co_return message;
    }

    async::Task<void> send_frame(std::string_view bytes, bool binary) {
        co_await take_turn();
        boost::system::error_code ec = asio::error::not_connected;
        if (!closed_ && !closing_) {
            ws_.binary(binary);
            arm_watchdog();
            co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                     asio::redirect_error(async::use_task, ec));
            watchdog_.cancel();
        }
        pass_turn();
        if (ec) {
            closed_ = true;
            throw ConnectionLost("the WebSocket is closed");
        }
    }

    // The reason's bytes belong to the caller, who awaits the close.
    async::Task<void> close_with(std::uint16_t code, std::string_view reason) {
        co_await take_turn();
        if (!closed_ && !closing_) {
            closing_ = true;
            arm_watchdog();
            boost::system::error_code ec;
            co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                     asio::redirect_error(async::use_task, ec));
            watchdog_.cancel();
        }
        pass_turn();
    }

    // Server stop: closes with "going away" in the send order, whatever the handler does.
    void going_away() { state_.loop.spawn(close_with_self(shared_from_this(), close_code::going_away)); }

private:
    static async::Task<void> close_with_self(std::shared_ptr<BeastWebSocket> self, std::uint16_t code) {
        co_await self->close_with(code, "server stopping");
    }

    // Frames (and the close) go out one at a time, in the order they were asked for.
    async::Task<void> take_turn() {
        if (!writing_) {
            writing_ = true;
            co_return;
        }
        async::Handoff::Place place;
        co_await senders_.wait(place);  // pass_turn hands the turn on, writing_ staying set
    }

    void pass_turn() {
        if (!senders_.hand_to_front()) writing_ = false;
    }

    // A write that the peer does not take within the idle time-out ends the connection.
    void arm_watchdog() {
        watchdog_.expires_after(state_.settings.idle_timeout);
        watchdog_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;  // cancelled: the write finished (the object may be gone by now)
            closed_ = true;
            boost::system::error_code ignored;
            ws_.next_layer().socket().close(ignored);
        });
    }

    ServerState& state_;
    websocket::stream<SocketStream> ws_;
    beast::flat_buffer read_buffer_;
    asio::steady_timer watchdog_;
    async::Handoff senders_;
    bool writing_ = false;
    bool closing_ = false;  // our close frame is on its way
    bool closed_ = false;   // nothing more can be sent or read
    std::optional<std::uint16_t> peer_close_;
};

}  // namespace

async::Task<void> serve_websocket(ServerState& state, Connection& connection, SocketStream& stream,
                                      Request& request, const Route& route) {
    const auto started = Clock::now();
    auto socket = std::make_shared<BeastWebSocket>(state, std::move(stream), route.spec.max_message_bytes);
    connection.stream = &socket->transport();
    const bool accepted = co_await socket->accept(request);
    if (!accepted) co_return;
    state.log_access(request.method, request.target, 101, 0, Clock::now() - started, request.peer_address);
    if (state.stopping) {
        co_await socket->close_with(close_code::going_away, "server stopping");
        co_return;
    }
    connection.going_away = [weak = std::weak_ptr<BeastWebSocket>(socket)] {
        if (auto open = weak.lock()) open->going_away();
    };
    async::Task<void> session = route.spec.websocket(request, *socket);
    std::uint16_t ending = close_code::normal;
    try {
        co_await session;
    } catch (const ConnectionLost&) {
        // The peer is gone; nothing to report.
    } catch (const std::exception& e) {
        logger()->error("WebSocket handler for {} failed: {}", request.path, e.what());
        ending = close_code::internal_error;
    }
    connection.going_away = nullptr;
    co_await socket->close_with(ending, "");
}

}  // namespace tc::http::transport
