// The stop signals for the terminals. Kept apart: the only file of the terminal code that
// speaks Asio (for its signal set).
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "async/asio_context.hpp"
#include "services/terminal/terminal_manager.hpp"

namespace tc::terminal {

void close_terminals_at_stop(async::EventLoop& loop) {
    // A set of its own on the server's stop signals: Asio calls every set's handler.
    auto signals = std::make_shared<boost::asio::signal_set>(async::asio_context(loop), SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([signals, &loop](const boost::system::error_code& error, int) {
        if (!error) terminal_manager.close_all_for_stop(loop);
    });
}

}  // namespace tc::terminal
