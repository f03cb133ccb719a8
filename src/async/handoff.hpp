#pragma once
// A line of coroutines waiting for something that is passed on rather than shared: a turn
// to read, room in a budget, the right to write on a socket. Waiters queue in arrival
// order; whoever lets go hands it to a waiter in line, which resumes on the event loop
// (never inside the call that handed it over, so the giver finishes first). A waiter that
// gives up (its patience ran out, its connection closed) leaves the line without waking
// anyone else. There are no timers here: callers that want patience keep one timer for
// many waiters.
//
// Loop thread only. A Place lives in the waiting coroutine's frame and must outlive its
// wait; destroying it while in line simply takes it out of the line.
#include <coroutine>
#include <cstddef>

#include "async/event_loop.hpp"

namespace tc::async {

class Handoff {
public:
    // One waiter's place in line, with what it needs (1 for a turn, a count of bytes for
    // a budget): the line's owner decides who fits.
    class Place {
    public:
        explicit Place(std::size_t need = 1) : need_(need) {}
        ~Place() { leave(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        std::size_t need() const { return need_; }
        bool in_line() const { return line_ != nullptr; }
        // Leaves the line; the waiter resumes with false. Nothing when not in line.
        void give_up();

    private:
        friend class Handoff;
        void leave();

        std::size_t need_;
        Handoff* line_ = nullptr;
        Place* prev_ = nullptr;
        Place* next_ = nullptr;
        std::coroutine_handle<> waiter_;
        bool handed_ = false;
    };

    class Wait {
    public:
        Wait(Handoff& line, Place& place) : line_(line), place_(place) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { line_.join(place_, waiter); }
        // True when handed over, false when given up.
        bool await_resume() const noexcept { return place_.handed_; }

    private:
        Handoff& line_;
        Place& place_;
    };

    explicit Handoff(EventLoop& loop) : loop_(loop) {}
    ~Handoff();  // waiters still in line stay suspended: the line's owner is going away
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Joins the end of the line when awaited; resumes once handed over or given up.
    Wait wait(Place& place) { return Wait(*this, place); }

    bool empty() const { return first_ == nullptr; }
    std::size_t size() const { return size_; }
    // In line order; nullptr past the end.
    Place* front() const { return first_; }
    static Place* next(const Place& place) { return place.next_; }

    // Hands over to a place in this line: it leaves the line and resumes with true.
    void hand_to(Place& place);
    // Hands over to the first in line; false when nobody waits.
    bool hand_to_front();
    // Hands over to the first waiter in line order for which fits(place) holds; returns it,
    // or nullptr when none fits.
    template <class Fits>
    Place* hand_to_first(Fits&& fits) {
        for (Place* place = first_; place != nullptr; place = place->next_) {
            if (fits(static_cast<const Place&>(*place))) {
                hand_to(*place);
                return place;
            }
        }
        return nullptr;
    }

private:
    void join(Place& place, std::coroutine_handle<> waiter);
    void unlink(Place& place);
    void resume(Place& place, bool handed);

    EventLoop& loop_;
    Place* first_ = nullptr;
    Place* last_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tc::async
