#pragma once
// A cancellable one-shot timer on the event loop. start() replaces any pending expiry;
// cancel() and destruction guarantee the callback will not run afterwards.
//
// Loop thread only. The callback may restart, cancel or destroy the timer.
#include <chrono>
#include <memory>

#include "async/event_loop.hpp"
#include "async/unique_function.hpp"

namespace tc::async {

class Timer {
public:
    explicit Timer(EventLoop& loop);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(std::chrono::steady_clock::duration delay, UniqueFunction<void()> on_expiry);
    void cancel();
    bool pending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tc::async
