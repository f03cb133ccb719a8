#pragma once
// The event loop's io_context, for the few .cpp files that speak Asio themselves (the HTTP
// listener, the loop's own operations). Everything else uses EventLoop's Asio-free interface.
#include <boost/asio/io_context.hpp>

#include "async/event_loop.hpp"

namespace tc::async {

boost::asio::io_context& asio_context(EventLoop& loop);

}  // namespace tc::async
