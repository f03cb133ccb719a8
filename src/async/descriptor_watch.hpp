#pragma once
// A cancellable, repeating readiness watch on a descriptor someone else owns (for example a
// socket of the HTTP client library, which opens and closes its sockets itself). While a
// direction is watched, the callback runs on the loop each time the descriptor is ready for
// it, until the wishes change, cancel() is called or the watch is destroyed. The descriptor
// is never closed here; the owner must cancel or destroy the watch before closing it.
//
// Loop thread only. The callback may change the watch, cancel it or destroy it.
#include <memory>

#include "async/event_loop.hpp"
#include "async/unique_function.hpp"

namespace tc::async {

class DescriptorWatch {
public:
    // Called with the direction that became ready (an error or hang-up counts as ready).
    using Callback = UniqueFunction<void(bool readable, bool writable)>;

    // Throws std::system_error when the descriptor cannot be watched.
    DescriptorWatch(EventLoop& loop, int fd);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    // Replaces the wishes and the callback.
    void watch(bool readable, bool writable, Callback on_ready);
    // Stops watching; the descriptor stays registered for a later watch().
    void cancel();

    int fd() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tc::async
