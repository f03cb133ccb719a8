// Ends the running children when the server is told to stop. Kept apart: the only file of
// the child process code that speaks Asio (for its signal set).
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "async/asio_context.hpp"
#include "child_process_async.hpp"

namespace tc {

namespace {
// Children get this long to end after SIGTERM before their groups get SIGKILL; well within
// the time the server gives busy connections at stop.
constexpr std::chrono::milliseconds CHILD_STOP_GRACE{3000};
}  // namespace

void end_running_children_at_stop(async::EventLoop& loop) {
    // A second set on the same signals: Asio calls every set's handler, the server's included.
    auto signals = std::make_shared<boost::asio::signal_set>(async::asio_context(loop), SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([signals, &loop](const boost::system::error_code& error, int) {
        if (!error) end_running_children(loop, CHILD_STOP_GRACE);
    });
}

}  // namespace tc
