/*
 * Event's set() flips the flag under the mutex and takes the queued resolvers out, so wait()
 * either queues its resolver or, once set, succeeds at once.
 */
#include "async/event.hpp"

#include <utility>

namespace tc::async {

void Event::set() {
    std::vector<Awaitable<void>::Resolver> waiting;
    {
        std::lock_guard lock(mutex_);
        if (set_) return;
        set_ = true;
        waiting = std::move(waiters_);
    }
    // Resolvers are completed outside the lock; each only posts its coroutine's resumption to the
    // loop.
    for (auto& resolver : waiting) std::move(resolver).succeed({});
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

Awaitable<void> Event::wait() {
    return Awaitable<void>(*loop_, [this](Awaitable<void>::Resolver resolver) {
        {
            std::lock_guard lock(mutex_);
            if (!set_) {
                waiters_.push_back(std::move(resolver));
                return;
            }
        }
        std::move(resolver).succeed({});
    });
}

}  // namespace tc::async
