#include "async/descriptor_watch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <system_error>

#include "async/asio_context.hpp"

namespace tc::async {

namespace asio = boost::asio;

// Kept alive by the pending waits as well as by the watch, so a wait that completes after
// the watch is gone finds valid memory and sees `closed`.
struct DescriptorWatch::State : std::enable_shared_from_this<State> {
    explicit State(EventLoop& loop) : descriptor(asio_context(loop)) {}
    ~State() { close(); }

    void close() {
        if (closed) return;
        closed = true;
        wanted[0] = wanted[1] = false;
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
        descriptor.release();  // never close the owner's descriptor
        callback.reset();
    }

    void arm(int direction) {
        if (closed || armed[direction] || !wanted[direction]) return;
        armed[direction] = true;
        const auto what = direction == 0 ? asio::posix::descriptor_base::wait_read
                                         : asio::posix::descriptor_base::wait_write;
        descriptor.async_wait(what, [self = shared_from_this(), direction](const boost::system::error_code& error) {
            self->on_wait(direction, error);
        });
    }

    void on_wait(int direction, const boost::system::error_code& error) {
        armed[direction] = false;
        if (closed) return;
        // An aborted wait comes from a change of wishes: re-arm what is still wanted.
        if (error != asio::error::operation_aborted && wanted[direction] && callback) {
            std::shared_ptr<Callback> running = callback;  // survives a watch() or destruction inside
            auto keep = shared_from_this();
            (*running)(direction == 0, direction == 1);
            if (closed) return;
        }
        arm(direction);
    }

    asio::posix::stream_descriptor descriptor;
    std::shared_ptr<Callback> callback;
    bool wanted[2] = {false, false};
    bool armed[2] = {false, false};
    bool closed = false;
};

DescriptorWatch::DescriptorWatch(EventLoop& loop, int fd) : state_(std::make_shared<State>(loop)) {
    boost::system::error_code error;
    state_->descriptor.assign(fd, error);
    if (error) {
        state_->closed = true;
        throw std::system_error(error, "watching a descriptor");
    }
}

DescriptorWatch::~DescriptorWatch() { state_->close(); }

void DescriptorWatch::watch(bool readable, bool writable, Callback on_ready) {
    State& state = *state_;
    if (state.closed) return;
    const bool dropping = (state.armed[0] && !readable) || (state.armed[1] && !writable);
    state.wanted[0] = readable;
    state.wanted[1] = writable;
    state.callback = std::make_shared<Callback>(std::move(on_ready));
    if (dropping) {
        // Aborted waits come back through on_wait, which re-arms the directions still wanted.
        boost::system::error_code ignored;
        state.descriptor.cancel(ignored);
        return;
    }
    state.arm(0);
    state.arm(1);
}

void DescriptorWatch::cancel() {
    State& state = *state_;
    if (state.closed) return;
    state.wanted[0] = state.wanted[1] = false;
    state.callback.reset();
    if (state.armed[0] || state.armed[1]) {
        boost::system::error_code ignored;
        state.descriptor.cancel(ignored);
    }
}

int DescriptorWatch::fd() const { return state_->closed ? -1 : state_->descriptor.native_handle(); }

}  // namespace tc::async
