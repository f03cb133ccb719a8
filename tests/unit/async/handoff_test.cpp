#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "async/asio_context.hpp"
#include "async/event_loop.hpp"
#include "async/handoff.hpp"

namespace tc::async {
namespace {

// Runs what is ready, then lets the loop be run again.
void settle(EventLoop& loop) {
    loop.run();
    asio_context(loop).restart();
}

// Notes its mark once handed over, its mark in capitals once it gave up.
Task<void> wait_in_line(Handoff& line, Handoff::Place& place, std::string& notes, char mark) {
    const bool handed = co_await line.wait(place);
    notes.push_back(handed ? mark : static_cast<char>(std::toupper(mark)));
}

TEST(Handoff, HandsOverInArrivalOrderAndResumesOnTheLoopNotInsideTheCall) {
    EventLoop loop;
    Handoff line(loop);
    Handoff::Place a, b, c;
    std::string notes;
    loop.spawn(wait_in_line(line, a, notes, 'a'));
    loop.spawn(wait_in_line(line, b, notes, 'b'));
    loop.spawn(wait_in_line(line, c, notes, 'c'));
    settle(loop);
    EXPECT_EQ(line.size(), 3u);
    EXPECT_EQ(notes, "");

    ASSERT_TRUE(line.hand_to_front());
    EXPECT_EQ(notes, "") << "resumed inside hand_to_front";
    EXPECT_FALSE(a.in_line());
    settle(loop);
    EXPECT_EQ(notes, "a");
    line.hand_to_front();
    line.hand_to_front();
    settle(loop);
    EXPECT_EQ(notes, "abc");
    EXPECT_TRUE(line.empty());
    EXPECT_FALSE(line.hand_to_front());
}

// A waiter that gives up resumes alone; the others keep their places and their order, and a
// place destroyed while in line just leaves it.
TEST(Handoff, AWaiterThatGivesUpLeavesWithoutWakingOthers) {
    EventLoop loop;
    Handoff line(loop);
    Handoff::Place a, b, c;
    std::string notes;
    loop.spawn(wait_in_line(line, a, notes, 'a'));
    loop.spawn(wait_in_line(line, b, notes, 'b'));
    loop.spawn(wait_in_line(line, c, notes, 'c'));
    {
        // Never awaited: joins by hand, as a frame torn down mid-wait would leave it.
        Handoff::Place gone;
        auto joining = line.wait(gone);
        joining.await_suspend(std::noop_coroutine());
        settle(loop);
        EXPECT_EQ(line.size(), 4u);
    }
    EXPECT_EQ(line.size(), 3u);

    b.give_up();
    b.give_up();  // no longer in line: nothing happens
    settle(loop);
    EXPECT_EQ(notes, "B");
    EXPECT_EQ(line.size(), 2u);
    EXPECT_EQ(line.front(), &a);
    EXPECT_EQ(Handoff::next(a), &c);

    line.hand_to(c);
    settle(loop);
    line.hand_to_front();
    settle(loop);
    EXPECT_EQ(notes, "Bca");
}

// A counted budget on the line: each release wakes the waiters that now fit, in line order,
// and only those.
class CountedBudget {
public:
    CountedBudget(EventLoop& loop, std::size_t available) : line_(loop), available_(available) {}
    Task<bool> take(std::size_t bytes) {
        if (bytes <= available_) {
            available_ -= bytes;
            co_return true;
        }
        Handoff::Place place(bytes);
        const bool granted = co_await line_.wait(place);
        co_return granted;
    }
    void give_back(std::size_t bytes) {
        available_ += bytes;
        auto fits = [this](const Handoff::Place& place) { return place.need() <= available_; };
        while (Handoff::Place* woken = line_.hand_to_first(fits)) available_ -= woken->need();
    }
    std::size_t waiting() const { return line_.size(); }

private:
    Handoff line_;
    std::size_t available_;
};

Task<void> take_and_note(CountedBudget& budget, std::size_t bytes, std::string& notes, char mark) {
    const bool granted = co_await budget.take(bytes);
    if (granted) notes.push_back(mark);
}

TEST(Handoff, ACountedBudgetWakesTheNextWaitersThatFitAndNoOthers) {
    EventLoop loop;
    CountedBudget budget(loop, 0);
    std::string notes;
    loop.spawn(take_and_note(budget, 6, notes, 'a'));
    loop.spawn(take_and_note(budget, 3, notes, 'b'));
    loop.spawn(take_and_note(budget, 2, notes, 'c'));
    settle(loop);
    ASSERT_EQ(budget.waiting(), 3u);

    struct Step {
        std::size_t released;
        const char* woken_so_far;
        std::size_t still_waiting;
    };
    const Step steps[] = {
        {1, "", 3},     // 1 free: fits nobody
        {3, "b", 2},    // 4 free: a (6) does not fit, b (3) does, c (2) no longer does
        {5, "ba", 1},   // 6 free: a
        {2, "bac", 0},  // 2 free: c
    };
    for (const Step& step : steps) {
        budget.give_back(step.released);
        settle(loop);
        EXPECT_EQ(notes, step.woken_so_far) << "after releasing " << step.released;
        EXPECT_EQ(budget.waiting(), step.still_waiting);
    }
}

}  // namespace
}  // namespace tc::async
