/*
 * Handoff keeps its waiters in an intrusive doubly linked list of Places threaded through first_
 * and last_. join appends, and unlink splices a Place out and clears its line_. resume unlinks,
 * records the outcome in handed_ and posts the waiter's resumption to the loop.
 */
#include "async/handoff.hpp"

namespace tc::async {

void Handoff::Place::give_up() {
    if (line_ != nullptr) line_->resume(*this, false);
}

void Handoff::Place::leave() {
    if (line_ != nullptr) line_->unlink(*this);
}

// Unlinking clears each Place's line_, so a later Place destructor or give_up finds it out of line
// and never touches this destroyed Handoff.
Handoff::~Handoff() {
    while (first_ != nullptr) unlink(*first_);
}

void Handoff::join(Place& place, std::coroutine_handle<> waiter) {
    place.waiter_ = waiter;
    place.handed_ = false;
    place.line_ = this;
    place.prev_ = last_;
    place.next_ = nullptr;
    if (last_ != nullptr) {
        last_->next_ = &place;
    } else {
        first_ = &place;
    }
    last_ = &place;
    ++size_;
}

void Handoff::unlink(Place& place) {
    if (place.prev_ != nullptr) {
        place.prev_->next_ = place.next_;
    } else {
        first_ = place.next_;
    }
    if (place.next_ != nullptr) {
        place.next_->prev_ = place.prev_;
    } else {
        last_ = place.prev_;
    }
    place.prev_ = place.next_ = nullptr;
    place.line_ = nullptr;
    --size_;
}

void Handoff::hand_to(Place& place) {
    if (place.line_ == this) resume(place, true);
}

bool Handoff::hand_to_front() {
    if (first_ == nullptr) return false;
    resume(*first_, true);
    return true;
}

void Handoff::resume(Place& place, bool handed) {
    unlink(place);
    place.handed_ = handed;
    // Posted: the giver (often in the middle of its own bookkeeping) finishes first.
    loop_.post([waiter = place.waiter_] { waiter.resume(); });
}

}  // namespace tc::async
