#pragma once
// The process's one event loop (all socket, timer and descriptor waits) and its pool for
// work that truly blocks (file trees, /proc, git). Asio stays in event_loop.cpp; code that
// needs the io_context itself (the HTTP listener) uses async/asio_context.hpp.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>

#include "async/awaitable.hpp"
#include "async/task.hpp"
#include "async/unique_function.hpp"

namespace tc::async {

class EventLoop {
public:
    explicit EventLoop(std::size_t blocking_threads = 8);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Thread-safe: fn runs on the loop thread.
    void post(UniqueFunction<void()> fn);

    // fn() runs on the blocking pool; the awaiting coroutine resumes on the loop with its
    // value or exception. fn is taken by reference: it lives in the awaiting frame.
    template <class F>
    Awaitable<std::invoke_result_t<F&>> run_blocking(F& fn) {
        using Result = std::invoke_result_t<F&>;
        return Awaitable<Result>(*this, [this, &fn](typename Awaitable<Result>::Resolver resolver) {
            post_blocking([&fn, resolver = std::move(resolver)]() mutable {
                detail::resolve_with(std::move(resolver), fn);
            });
        });
    }

    Awaitable<void> sleep(std::chrono::steady_clock::duration duration);
    // Readiness of a descriptor the caller owns and keeps open until the wait ends.
    Awaitable<void> wait_readable(int fd);
    Awaitable<void> wait_writable(int fd);

    // Starts a task on the loop without awaiting it. done (optional) runs on the loop with
    // the task's exception or value; without it an escaped exception is logged.
    template <class T>
    void spawn(Task<T> task, UniqueFunction<void(std::exception_ptr, std::optional<stored_t<T>>)> done = {});

    // The one T of this loop (T constructed from EventLoop&), made on first use and destroyed
    // with the loop, before its I/O: drivers that many users share, such as the HTTP client's.
    template <class T>
    T& attached() {
        auto make = [this]() -> std::shared_ptr<void> { return std::make_shared<T>(*this); };
        return *static_cast<T*>(attachment(typeid(T), make).get());
    }

    // While a returned holder lives, run() does not return for lack of work.
    std::shared_ptr<void> keep_alive();

    // Runs the loop on the calling thread until stop() or until no work is left.
    void run();
    void stop();
    bool stopped() const;
    bool in_loop_thread() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::shared_ptr<void> attachment(std::type_index type, const std::function<std::shared_ptr<void>()>& make);
    void post_blocking(UniqueFunction<void()> job);
    static void report_escaped(std::exception_ptr error);

    std::unique_ptr<Impl> impl_;
};

namespace detail {

// A fire-and-forget coroutine that drives one task to its end.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

template <class T>
Detached drive(Task<T> task, UniqueFunction<void(std::exception_ptr, std::optional<stored_t<T>>)> done,
               void (*report)(std::exception_ptr)) {
    std::exception_ptr error;
    std::optional<stored_t<T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            value.emplace();
        } else {
            value.emplace(co_await task);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (done) {
        done(error, std::move(value));
    } else if (error) {
        report(error);
    }
}

}  // namespace detail

template <class T>
void EventLoop::spawn(Task<T> task, UniqueFunction<void(std::exception_ptr, std::optional<stored_t<T>>)> done) {
    post([task = std::move(task), done = std::move(done)]() mutable {
        detail::drive(std::move(task), std::move(done), &EventLoop::report_escaped);
    });
}

}  // namespace tc::async
