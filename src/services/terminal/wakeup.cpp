/*
 * Holds one waiting coroutine's resolver and a timer; the first of wake, the timer or destruction
 * resumes it.
 */
#include "services/terminal/wakeup.hpp"

#include <stdexcept>
#include <utility>

namespace tc::terminal {

Wakeup::Wakeup(async::EventLoop& loop) : loop_(&loop), timer_(loop) {}

Wakeup::~Wakeup() {
    timer_.cancel();
    finish(false);
}

async::Awaitable<bool> Wakeup::wait(std::optional<Duration> limit) {
    return async::Awaitable<bool>(*loop_, [this, limit](async::Awaitable<bool>::Resolver resolver) {
        if (waiter_) {
            std::move(resolver).fail(std::make_exception_ptr(std::logic_error("two coroutines wait on one wakeup")));
            return;
        }
        waiter_.emplace(std::move(resolver));
        if (limit) timer_.start(*limit, [this] { finish(false); });
    });
}

void Wakeup::wake() {
    if (!waiter_) return;
    timer_.cancel();
    finish(true);
}

void Wakeup::finish(bool woken) {
    if (!waiter_) return;
    // The resolver is taken out and waiter_ cleared before succeeding, so a wait begun during
    // resumption is not refused as a second waiter.
    async::Awaitable<bool>::Resolver resolver = std::move(*waiter_);
    waiter_.reset();
    std::move(resolver).succeed(woken);
}

}  // namespace tc::terminal
