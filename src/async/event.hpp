#pragma once
// A one-shot signal between coroutines: set() once, and every coroutine that awaits wait()
// (before or after) resumes on the event loop. Joins work that runs side by side, such as
// the readers of a child's two pipes and the wait for its exit.
#include <mutex>
#include <vector>

#include "async/awaitable.hpp"

namespace tc::async {

class Event {
public:
    explicit Event(EventLoop& loop) : loop_(&loop) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Thread-safe; later calls do nothing.
    void set();
    bool is_set() const;
    // Resumes once set() has been called (at once when it already has).
    Awaitable<void> wait();

private:
    EventLoop* loop_;
    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<Awaitable<void>::Resolver> waiters_;
};

}  // namespace tc::async
