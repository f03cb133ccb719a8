#pragma once
// A wait that other code on the event loop can end early. One coroutine awaits wait(); it
// resumes with true when wake() is called, or with false once its time is up. To wait for a
// condition, check it and wait only when it does not hold; whoever changes it calls wake().
// Everything runs on the loop thread, so nothing can change between the check and the
// suspension and no wake is lost. Unlike EventLoop::sleep and wait_readable, the wait can
// be ended at once, which is what cancelling a task that waits in it needs.
//
// Loop thread only; one waiting coroutine at a time. Must outlive the coroutine waiting in it.
#include <chrono>
#include <optional>

#include "async/awaitable.hpp"
#include "async/event_loop.hpp"
#include "async/timer.hpp"

namespace tc::terminal {

class Wakeup {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit Wakeup(async::EventLoop& loop);
    // A coroutine still waiting is resumed with false.
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Resumes with true when woken, false when `limit` has passed (none: no limit).
    async::Awaitable<bool> wait(std::optional<Duration> limit = std::nullopt);
    // Resumes the waiting coroutine, if there is one; otherwise does nothing.
    void wake();
    bool has_waiter() const { return waiter_.has_value(); }

private:
    void finish(bool woken);

    async::EventLoop* loop_;
    async::Timer timer_;
    std::optional<async::Awaitable<bool>::Resolver> waiter_;
};

}  // namespace tc::terminal
