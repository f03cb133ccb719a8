#include "async/timer.hpp"

#include <boost/asio/steady_timer.hpp>

#include "async/asio_context.hpp"

namespace tc::async {

namespace asio = boost::asio;

// Kept alive by a pending wait as well as by the timer. Each start() gets a new generation,
// so the completion of an older, cancelled wait never runs the newer callback.
struct Timer::State : std::enable_shared_from_this<State> {
    explicit State(EventLoop& loop) : timer(asio_context(loop)) {}

    asio::steady_timer timer;
    UniqueFunction<void()> callback;
    unsigned long generation = 0;
    bool pending = false;
};

Timer::Timer(EventLoop& loop) : state_(std::make_shared<State>(loop)) {}

Timer::~Timer() { cancel(); }

void Timer::start(std::chrono::steady_clock::duration delay, UniqueFunction<void()> on_expiry) {
    State& state = *state_;
    state.timer.cancel();
    const unsigned long generation = ++state.generation;
    state.callback = std::move(on_expiry);
    state.pending = true;
    state.timer.expires_after(delay);
    state.timer.async_wait([self = state_, generation](const boost::system::error_code&) {
        if (generation != self->generation || !self->pending) return;
        self->pending = false;
        UniqueFunction<void()> callback = std::move(self->callback);
        callback();
    });
}

void Timer::cancel() {
    State& state = *state_;
    ++state.generation;
    state.pending = false;
    state.callback = {};
    state.timer.cancel();
}

bool Timer::pending() const { return state_->pending; }

}  // namespace tc::async
