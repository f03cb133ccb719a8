/*
 * Checks Event on an EventLoop: coroutines suspend in wait() until set(), then every waiter
 * resumes, and a wait after set() returns without suspending. The event is set once from a
 * coroutine after a sleep, and once from another thread. In that second case a keep_alive handle
 * keeps run() from returning until the thread resets it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "async/event.hpp"
#include "async/event_loop.hpp"

namespace tc::async {
namespace {

using namespace std::chrono_literals;

Task<void> wait_and_note(Event& event, std::string& notes, char mark) {
    co_await event.wait();
    notes.push_back(mark);
}

Task<void> set_later_then_wait_again(EventLoop& loop, Event& event, std::string& notes) {
    co_await loop.sleep(20ms);
    notes.push_back('s');
    event.set();
    event.set();  // a second call changes nothing
    co_await event.wait();  // already set: resumes at once
    notes.push_back('w');
}

TEST(Event, ResumesEveryWaiterOnceSetAndLaterWaitersAtOnce) {
    EventLoop loop;
    Event event(loop);
    std::string notes;
    loop.spawn(wait_and_note(event, notes, 'a'));
    loop.spawn(wait_and_note(event, notes, 'b'));
    loop.spawn(set_later_then_wait_again(loop, event, notes));
    loop.run();
    // Both waiters stay suspended until set, so 's' comes first; the order of the other three
    // marks is not checked.
    ASSERT_EQ(notes.size(), 4u) << notes;
    EXPECT_EQ(notes[0], 's');
    EXPECT_TRUE(event.is_set());
}

TEST(Event, SetFromAnotherThreadResumesOnTheLoop) {
    EventLoop loop;
    Event event(loop);
    std::string notes;
    bool on_loop = false;
    loop.spawn(wait_and_note(event, notes, 'a'), [&](std::exception_ptr, std::optional<std::monostate>) {
        on_loop = loop.in_loop_thread();
    });
    auto hold = loop.keep_alive();
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event.set();
        hold.reset();
    });
    loop.run();
    setter.join();
    EXPECT_EQ(notes, "a");
    EXPECT_TRUE(on_loop);
}

}  // namespace
}  // namespace tc::async
