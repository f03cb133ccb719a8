#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http/transport.hpp"

namespace tc::http::transport {
namespace {

// Parameters, not lambda captures: a coroutine outlives the closure object that made it.
async::Task<void> reader(ReadTurns& turns, std::vector<std::string>& events, int id, int reads) {
    for (int read = 0; read < reads; ++read) {
        co_await turns.wait();
        events.push_back("read " + std::to_string(id));
    }
}

// Readers that are all ready at once take one turn per pass of the loop, in arrival order,
// and other work posted meanwhile (a new connection, say) runs between their turns.
TEST(ReadTurns, OtherWorkRunsBetweenTurnsAndReadsKeepTheirOrder) {
    async::EventLoop loop;
    ReadTurns turns(loop);
    std::vector<std::string> events;
    constexpr int READERS = 4;
    for (int i = 0; i < READERS; ++i) loop.spawn(reader(turns, events, i, 2));
    int ticks_left = 3 * READERS;
    std::function<void()> tick = [&] {
        events.push_back("other");
        if (--ticks_left > 0) loop.post(tick);
    };
    loop.post(tick);
    loop.run();

    std::vector<std::string> reads;
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (events[k] == "other") continue;
        reads.push_back(events[k]);
        if (reads.size() > 1) {
            ASSERT_GT(k, 0u);
            EXPECT_EQ(events[k - 1], "other") << "two reads in one pass at event " << k;
        }
    }
    // Turns go in the order of asking: reader 0 reads at once and asks again before the
    // others have started; each of the others asks for its second turn behind the rest.
    EXPECT_EQ(reads, (std::vector<std::string>{"read 0", "read 0", "read 1", "read 2", "read 3", "read 1", "read 2",
                                               "read 3"}));
}

// A lone reader is not held back: with no read started in this pass it goes at once.
TEST(ReadTurns, LoneReaderGoesAtOnce) {
    async::EventLoop loop;
    ReadTurns turns(loop);
    std::vector<std::string> events;
    loop.spawn(reader(turns, events, 0, 1));
    async::asio_context(loop).run_one();  // starts the coroutine, which takes its turn without waiting
    EXPECT_EQ(events, std::vector<std::string>{"read 0"});
    loop.run();
}

}  // namespace
}  // namespace tc::http::transport
