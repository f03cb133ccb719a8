// The budget of buffered request bodies: one line of waiters, one timer for their patience,
// a share kept for the operator and a cap per peer address on the rest.
#include <algorithm>

#include "http/transport.hpp"

namespace tc::http::transport {

namespace {

// A quarter of the budget is the operator's alone; of the rest, one peer address may hold
// half, so at least two addresses are needed to fill it.
std::size_t operator_share(std::size_t capacity) { return capacity / 4; }

}  // namespace

BodyBudget::BodyBudget(async::EventLoop& loop, std::size_t capacity)
    : capacity_(capacity),
      open_capacity_(capacity - operator_share(capacity)),
      peer_capacity_(std::max<std::size_t>(1, open_capacity_ / 2)),
      line_(loop),
      patience_timer_(loop) {}

bool BodyBudget::fits(const BudgetClaimant& who, std::size_t bytes) const {
    if (used_ + bytes > capacity_) return false;
    if (who.operator_request) return true;
    if (open_used_ + bytes > open_capacity_) return false;
    const auto held = peer_used_.find(who.peer);
    return (held == peer_used_.end() ? 0 : held->second) + bytes <= peer_capacity_;
}

void BodyBudget::charge(const BudgetClaimant& who, std::size_t bytes) {
    used_ += bytes;
    if (who.operator_request) return;
    open_used_ += bytes;
    peer_used_[who.peer] += bytes;
}

async::Task<bool> BodyBudget::take(const BudgetClaimant& who, std::size_t bytes, Clock::duration patience) {
    if (fits(who, bytes)) {
        charge(who, bytes);
        co_return true;
    }
    if (closed_) co_return false;
    Waiter waiter(who, bytes, Clock::now() + patience);
    arm_patience(waiter.deadline);
    // When handed over, the bytes have been charged to this waiter already.
    const bool granted = co_await line_.wait(waiter);
    co_return granted;
}

void BodyBudget::give_back(const BudgetClaimant& who, std::size_t bytes) {
    if (bytes == 0) return;
    used_ -= bytes;
    if (!who.operator_request) {
        open_used_ -= bytes;
        auto held = peer_used_.find(who.peer);
        if (held != peer_used_.end() && (held->second -= bytes) == 0) peer_used_.erase(held);
    }
    hand_out();
}

// Wakes the waiters that fit now, in line order; those that do not keep their place.
void BodyBudget::hand_out() {
    auto fits_now = [this](const async::Handoff::Place& place) {
        const auto& waiter = static_cast<const Waiter&>(place);
        return fits(waiter.who, waiter.need());
    };
    while (async::Handoff::Place* woken = line_.hand_to_first(fits_now)) {
        const auto& waiter = static_cast<const Waiter&>(*woken);
        charge(waiter.who, waiter.need());
    }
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

void BodyBudget::send_away_all() {
    closed_ = true;
    while (async::Handoff::Place* place = line_.front()) place->give_up();
    patience_timer_.cancel();  // a pending expiry would keep the loop running
}

async::Task<bool> BudgetLease::grow_to(std::size_t bytes, Clock::duration patience) {
    if (bytes <= held_) co_return true;
    const std::size_t more = bytes - held_;
    // The result is bound before it is tested: g++ 12 crashed on `if (!co_await ...)` here.
    const bool granted = co_await budget_.take(who_, more, patience);
    if (granted) held_ = bytes;
    co_return granted;
}

}  // namespace tc::http::transport
