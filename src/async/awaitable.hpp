#pragma once
// Awaitable<T>: how a coroutine waits for work done elsewhere (a pool thread, a timer,
// descriptor readiness, a serial lane) without holding a thread. The operation gets a
// Resolver when the coroutine suspends and calls it exactly once, from any thread; the
// coroutine is then resumed on the event-loop thread.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/task.hpp"
#include "async/unique_function.hpp"

namespace tc::async {

class EventLoop;

namespace detail {
// Defined with the event loop: queue a resumption on the loop thread, keep the loop running.
void resume_on_loop(EventLoop& loop, std::coroutine_handle<> waiter);
std::shared_ptr<void> hold_loop(EventLoop& loop);
}  // namespace detail

template <class T>
class [[nodiscard]] Awaitable {
public:
    using Value = stored_t<T>;

    class Resolver {
    public:
        Resolver(Resolver&& other) noexcept
            : target_(std::exchange(other.target_, nullptr)),
              waiter_(other.waiter_),
              loop_(other.loop_),
              hold_(std::move(other.hold_)) {}
        Resolver& operator=(Resolver&&) = delete;
        ~Resolver() = default;

        void succeed(Value value) && {
            target_->value_.emplace(std::move(value));
            finish();
        }
        void fail(std::exception_ptr error) && {
            target_->error_ = std::move(error);
            finish();
        }

    private:
        friend class Awaitable;
        Resolver(Awaitable* target, std::coroutine_handle<> waiter, EventLoop* loop)
            : target_(target), waiter_(waiter), loop_(loop), hold_(detail::hold_loop(*loop)) {}
        void finish() {
            target_ = nullptr;
            detail::resume_on_loop(*loop_, waiter_);
            hold_.reset();
        }

        Awaitable* target_;
        std::coroutine_handle<> waiter_;
        EventLoop* loop_;
        std::shared_ptr<void> hold_;
    };

    using Start = UniqueFunction<void(Resolver)>;

    Awaitable(EventLoop& loop, Start start) : loop_(&loop), start_(std::move(start)) {}
    Awaitable(Awaitable&&) noexcept = default;
    Awaitable(const Awaitable&) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        Start start = std::move(start_);
        start(Resolver(this, waiter, loop_));
    }
    T await_resume() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        if constexpr (!std::is_void_v<T>) {
            T result = std::move(*value_);
            value_.reset();
            return result;
        }
    }

private:
    EventLoop* loop_;
    Start start_;
    std::optional<Value> value_;
    std::exception_ptr error_;
};

namespace detail {

// Runs fn and hands its value or its exception to the resolver.
template <class F, class Resolver>
void resolve_with(Resolver resolver, F& fn) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            std::move(resolver).succeed({});
        } else {
            std::move(resolver).succeed(fn());
        }
    } catch (...) {
        std::move(resolver).fail(std::current_exception());
    }
}

}  // namespace detail

}  // namespace tc::async
