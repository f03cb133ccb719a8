#pragma once
// A queue in front of a lock: jobs run one at a time, in arrival order, on one thread of
// their own. A coroutine that waits for its turn (or for the job, git included) holds no
// thread; other work of the loop and of the blocking pool is never stuck behind the queue.
#include <memory>
#include <string>
#include <type_traits>

#include "async/awaitable.hpp"
#include "async/event_loop.hpp"
#include "async/unique_function.hpp"

namespace tc::async {

class SerialLane {
public:
    SerialLane(EventLoop& loop, std::string name);
    ~SerialLane();  // runs the jobs already queued, then joins the thread
    SerialLane(const SerialLane&) = delete;
    SerialLane& operator=(const SerialLane&) = delete;

    // fn() runs on the lane after every job queued before it. Taken by reference: it lives
    // in the awaiting frame.
    template <class F>
    Awaitable<std::invoke_result_t<F&>> run(F& fn) {
        using Result = std::invoke_result_t<F&>;
        return Awaitable<Result>(*loop_, [this, &fn](typename Awaitable<Result>::Resolver resolver) {
            enqueue([&fn, resolver = std::move(resolver)]() mutable { detail::resolve_with(std::move(resolver), fn); });
        });
    }

    const std::string& name() const { return name_; }
    // Jobs queued or running now.
    std::size_t pending() const;
    // The caller is a job of this lane.
    bool running_here() const;

private:
    void enqueue(UniqueFunction<void()> job);

    struct Impl;
    EventLoop* loop_;
    std::string name_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tc::async
