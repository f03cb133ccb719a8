/*
 * SerialLane runs jobs on a one-thread Asio pool and counts them in an atomic. enqueue raises the
 * count before posting and each job lowers it after returning, so pending() covers queued and
 * running jobs.
 */
#include "async/serial_lane.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tc::async {

struct SerialLane::Impl {
    boost::asio::thread_pool thread{1};  // one thread: jobs run in the order they were queued
    std::atomic<std::size_t> pending{0};
};

SerialLane::SerialLane(EventLoop& loop, std::string name)
    : loop_(&loop), name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

SerialLane::~SerialLane() { impl_->thread.join(); }

void SerialLane::enqueue(UniqueFunction<void()> job) {
    impl_->pending.fetch_add(1);
    boost::asio::post(impl_->thread, [this, job = std::move(job)]() mutable {
        job();
        impl_->pending.fetch_sub(1);
    });
}

std::size_t SerialLane::pending() const { return impl_->pending.load(); }

// True only on the lane's own pool thread while it runs a job.
bool SerialLane::running_here() const { return impl_->thread.get_executor().running_in_this_thread(); }

}  // namespace tc::async
