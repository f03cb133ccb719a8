#pragma once
// Tells the service manager how the server stands (sd_notify): ready once requests are
// answered, stopping once asked to stop. Outside a Type=notify service (no NOTIFY_SOCKET)
// nothing is sent.
#include <string>

namespace tc::async {
class EventLoop;
}

namespace tc::service {

// Sends READY=1 with `status` as the status line from the loop's first turn: the listener is
// open by then and every later turn answers requests, so `systemctl start` returns when the
// server answers. Sends STOPPING=1 at SIGTERM, SIGINT or SIGHUP, the signals that stop it.
void notify_when_serving(async::EventLoop& loop, std::string status);

}  // namespace tc::service
