// Kept apart: the only file of the application's assembly that speaks Asio (for its signal set).
#include "app/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "async/asio_context.hpp"
#include "utils/logging.hpp"

namespace tc::service {

namespace {

void send(const std::string& state) {
    const int sent = ::sd_notify(0, state.c_str());
    if (sent < 0) log::get("main")->warn("Could not tell the service manager '{}' (error {})", state, -sent);
}

}  // namespace

void notify_when_serving(async::EventLoop& loop, std::string status) {
    // The status line is one line of the protocol: a line feed would start another field.
    for (char& c : status) {
        if (c == '\n') c = ' ';
    }
    loop.post([status = std::move(status)]() mutable { send("READY=1\nSTATUS=" + status); });
    // A set of its own on the stop signals: Asio calls every set's handler, the server's included.
    auto signals = std::make_shared<boost::asio::signal_set>(async::asio_context(loop), SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([signals](const boost::system::error_code& error, int) {
        if (!error) send("STOPPING=1\nSTATUS=Stopping");
    });
}

}  // namespace tc::service
