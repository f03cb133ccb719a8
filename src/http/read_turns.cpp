// Turns for reads of request bodies: see ReadTurns in transport.hpp.
#include "http/transport.hpp"

namespace tc::http::transport {

async::Task<void> ReadTurns::wait() {
    if (!taken_) {
        taken_ = true;
        // Posted behind what is queued now: it runs once the loop has gone round, having
        // polled its sockets and served what they brought.
        loop_.post([this] { end_pass(); });
        co_return;
    }
    async::Handoff::Place place;
    co_await line_.wait(place);
}

void ReadTurns::end_pass() {
    taken_ = false;
    if (line_.empty()) return;
    taken_ = true;
    // The turn's resumption is queued first, the end of its pass right behind it: nothing
    // else runs between the two, so the next turn goes only after a full round of the loop.
    line_.hand_to_front();
    loop_.post([this] { end_pass(); });
}

}  // namespace tc::http::transport
