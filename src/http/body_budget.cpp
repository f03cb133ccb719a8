// The budget of buffered request bodies: one line of waiters, one timer for their patience.
#include <algorithm>

#include "http/transport.hpp"

namespace tc::http::transport {

async::Task<bool> BodyBudget::take(std::size_t bytes, Clock::duration patience) {
    if (bytes <= available_) {
        available_ -= bytes;
        co_return true;
    }
    Waiter waiter(bytes, Clock::now() + patience);
    arm_patience(waiter.deadline);
    // When handed over, the bytes have been taken for this waiter already.
    const bool granted = co_await line_.wait(waiter);
    co_return granted;
}

void BodyBudget::give_back(std::size_t bytes) {
    if (bytes == 0) return;
    available_ += bytes;
    hand_out();
}

// Wakes the waiters that fit now, in line order; those that do not keep their place.
void BodyBudget::hand_out() {
    auto fits = [this](const async::Handoff::Place& place) { return place.need() <= available_; };
    while (async::Handoff::Place* woken = line_.hand_to_first(fits)) available_ -= woken->need();
}

void BodyBudget::arm_patience(Clock::time_point deadline) {
    if (patience_timer_.pending() && armed_for_ <= deadline) return;
    armed_for_ = deadline;
    patience_timer_.start(deadline - Clock::now(), [this] { send_away_overdue(); });
}

// Waiters past their deadline get nothing; the timer is set again for the earliest of the rest.
void BodyBudget::send_away_overdue() {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> earliest;
    async::Handoff::Place* place = line_.front();
    while (place != nullptr) {
        async::Handoff::Place* following = async::Handoff::next(*place);
        auto& waiter = static_cast<Waiter&>(*place);
        if (waiter.deadline <= now) {
            waiter.give_up();
        } else {
            earliest = earliest ? std::min(*earliest, waiter.deadline) : waiter.deadline;
        }
        place = following;
    }
    if (earliest) arm_patience(*earliest);
}

async::Task<bool> BudgetLease::grow_to(std::size_t bytes, Clock::duration patience) {
    if (bytes <= held_) co_return true;
    const std::size_t more = bytes - held_;
    // The result is bound before it is tested: g++ 12 crashed on `if (!co_await ...)` here.
    const bool granted = co_await budget_.take(more, patience);
    if (granted) held_ = bytes;
    co_return granted;
}

}  // namespace tc::http::transport
