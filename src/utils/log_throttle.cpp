/*
 * Lets one line through per interval, measured from the last line written, and counts the refused
 * lines under a mutex; the clock is read before locking and can be swapped for a test clock.
 */
#include "utils/log_throttle.hpp"

#include <utility>

namespace tc {

LogThrottle::LogThrottle(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<std::uint64_t> LogThrottle::admit() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (last_written_ && now - *last_written_ < interval_) {
        ++omitted_;
        return std::nullopt;
    }
    last_written_ = now;
    return std::exchange(omitted_, 0);
}

std::string LogThrottle::omitted_note(std::uint64_t omitted) {
    if (omitted == 0) return {};
    return " (" + std::to_string(omitted) + (omitted == 1 ? " similar line" : " similar lines") + " left out)";
}

}  // namespace tc
