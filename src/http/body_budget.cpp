// The budget of buffered request bodies: Asio timers stand in for a waiting list.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/transport.hpp"

namespace tc::http::transport {

asio::awaitable<bool> BodyBudget::take(std::size_t bytes, Clock::duration patience) {
    if (bytes <= available_) {
        available_ -= bytes;
        co_return true;
    }
    const Clock::time_point deadline = Clock::now() + patience;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_unique<asio::steady_timer>(executor);
    waiters_.push_back(timer.get());
    auto place = std::prev(waiters_.end());
    boost::system::error_code ec;
    while (bytes > available_ && Clock::now() < deadline) {
        timer->expires_at(deadline);
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    waiters_.erase(place);
    if (bytes > available_) co_return false;
    available_ -= bytes;
    co_return true;
}

void BodyBudget::give_back(std::size_t bytes) {
    if (bytes == 0) return;
    available_ += bytes;
    // Every waiter looks again; those still short go back to waiting.
    for (asio::steady_timer* waiter : waiters_) waiter->cancel();
}

asio::awaitable<bool> BudgetLease::grow_to(std::size_t bytes, Clock::duration patience) {
    if (bytes <= held_) co_return true;
    const std::size_t more = bytes - held_;
    // The result is bound before it is tested: g++ 12 crashed on `if (!co_await ...)` here.
    const bool granted = co_await budget_.take(more, patience);
    if (granted) held_ = bytes;
    co_return granted;
}

}  // namespace tc::http::transport
