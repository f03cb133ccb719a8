/*
 * Implements EventLoop over one Asio io_context, run on the calling thread, plus a thread pool for
 * blocking jobs. Awaitables built here register an Asio wait and complete their Resolver from its
 * handler. resume_on_loop posts each resumption to the io_context, and hold_loop keeps run() from
 * returning while a Resolver lives. Attachments are per-type singletons kept in creation order and
 * destroyed newest first with the loop.
 */
#include "async/event_loop.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <system_error>
#include <thread>

#include "async/asio_context.hpp"

namespace tc::async {

namespace asio = boost::asio;

struct EventLoop::Impl {
    // A request for zero threads still gets one pool thread, so post_blocking jobs always have
    // somewhere to run.
    explicit Impl(std::size_t blocking_threads) : pool(blocking_threads == 0 ? 1 : blocking_threads) {}
    // The concurrency hint 1 tells Asio that only one thread runs this context.
    asio::io_context io{1};
    asio::thread_pool pool;
    // Atomic because run() writes it while in_loop_thread may read it from any thread.
    std::atomic<std::thread::id> loop_thread{};
    std::mutex attachments_mutex;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> attachments;
};

EventLoop::EventLoop(std::size_t blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {}

EventLoop::~EventLoop() {
    // Blocking jobs still running hold references into coroutine frames: let them end first.
    impl_->pool.join();
    // Attachments may hold I/O objects of the loop: newest first, while the io_context lives.
    while (!impl_->attachments.empty()) impl_->attachments.pop_back();
}

// Linear search by type under the lock; make() runs while the mutex is held, so it must not itself
// call attached() on this loop.
std::shared_ptr<void> EventLoop::attachment(std::type_index type, const std::function<std::shared_ptr<void>()>& make) {
    std::lock_guard lock(impl_->attachments_mutex);
    for (const auto& [key, value] : impl_->attachments) {
        if (key == type) return value;
    }
    impl_->attachments.emplace_back(type, make());
    return impl_->attachments.back().second;
}

void EventLoop::post(UniqueFunction<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void EventLoop::post_blocking(UniqueFunction<void()> job) { asio::post(impl_->pool, std::move(job)); }

Awaitable<void> EventLoop::sleep(std::chrono::steady_clock::duration duration) {
    return Awaitable<void>(*this, [this, duration](Awaitable<void>::Resolver resolver) {
        // The shared_ptr copied into the handler keeps the timer alive until it fires; any
        // completion, cancellation included, resolves with success.
        auto timer = std::make_shared<asio::steady_timer>(impl_->io, duration);
        timer->async_wait([timer, resolver = std::move(resolver)](const boost::system::error_code&) mutable {
            std::move(resolver).succeed({});
        });
    });
}

namespace {

Awaitable<void> wait_ready(EventLoop& loop, int fd, asio::posix::descriptor_base::wait_type what) {
    return Awaitable<void>(loop, [&loop, fd, what](Awaitable<void>::Resolver resolver) {
        // The descriptor object only registers the wait; the caller keeps owning fd.
        auto watched = std::make_shared<asio::posix::stream_descriptor>(asio_context(loop));
        boost::system::error_code ec;
        // assign() only registers fd with the reactor; release() in the handler detaches it
        // without closing, so fd stays the caller's.
        watched->assign(fd, ec);
        if (ec) {
            // Fails the awaiter immediately, so its co_await rethrows this std::system_error once
            // resumed on the loop.
            std::move(resolver).fail(std::make_exception_ptr(std::system_error(ec, "watching a descriptor")));
            return;
        }
        watched->async_wait(what, [watched, resolver = std::move(resolver)](const boost::system::error_code& error) mutable {
            watched->release();
            if (error) {
                std::move(resolver).fail(std::make_exception_ptr(std::system_error(error, "waiting for a descriptor")));
            } else {
                std::move(resolver).succeed({});
            }
        });
    });
}

}  // namespace

Awaitable<void> EventLoop::wait_readable(int fd) {
    return wait_ready(*this, fd, asio::posix::descriptor_base::wait_read);
}

Awaitable<void> EventLoop::wait_writable(int fd) {
    return wait_ready(*this, fd, asio::posix::descriptor_base::wait_write);
}

std::shared_ptr<void> EventLoop::keep_alive() {
    // The work guard counts as outstanding work while any copy of the holder lives; once the last
    // is dropped, run() can return when the queue drains.
    return std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->io.get_executor());
}

void EventLoop::run() {
    // Recorded only for the duration of run(), so in_loop_thread is false before run() starts and
    // after it returns.
    impl_->loop_thread = std::this_thread::get_id();
    impl_->io.run();
    impl_->loop_thread = std::thread::id{};
}

// Makes run() return even while keep_alive holders still exist.
void EventLoop::stop() { impl_->io.stop(); }

bool EventLoop::stopped() const { return impl_->io.stopped(); }

bool EventLoop::in_loop_thread() const { return impl_->loop_thread.load() == std::this_thread::get_id(); }

// Rethrows only to reach the message: std::exception types log what(), anything else logs a
// generic line.
void EventLoop::report_escaped(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        spdlog::error("Background task failed: {}", e.what());
    } catch (...) {
        spdlog::error("Background task failed with a non-standard error");
    }
}

boost::asio::io_context& asio_context(EventLoop& loop) { return loop.impl().io; }

namespace detail {

// Always posted, even from the loop thread, so a Resolver that finishes during its operation's
// start never resumes the waiter inside await_suspend.
void resume_on_loop(EventLoop& loop, std::coroutine_handle<> waiter) {
    loop.post([waiter] { waiter.resume(); });
}

std::shared_ptr<void> hold_loop(EventLoop& loop) { return loop.keep_alive(); }

}  // namespace detail

}  // namespace tc::async
