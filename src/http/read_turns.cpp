// Turns for reads of buffered bodies: see ReadTurns in transport.hpp.
#include <boost/asio/post.hpp>

#include "http/transport.hpp"

namespace tc::http::transport {

asio::awaitable<void> ReadTurns::wait() {
    if (!taken_) {
        taken_ = true;
        // Posted behind what is queued now: it runs once the loop has gone round, having
        // polled its sockets and served what they brought.
        asio::post(io_, [this] { end_pass(); });
        co_return;
    }
    // Named, not written inside the co_await expression: g++ 12 destroys such temporaries twice.
    auto queue_up = [this](auto handler) { waiting_.emplace_back(std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(queue_up, asio::use_awaitable);
}

void ReadTurns::end_pass() {
    taken_ = false;
    if (waiting_.empty()) return;
    asio::any_completion_handler<void()> next = std::move(waiting_.front());
    waiting_.pop_front();
    taken_ = true;
    asio::post(io_, [this] { end_pass(); });
    std::move(next)();
}

}  // namespace tc::http::transport
