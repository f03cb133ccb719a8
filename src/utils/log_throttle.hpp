#pragma once
// Keeps a flood of one kind of log line (refused requests, failed accepts) down to one
// line per interval, and counts the lines it left out so the next one can say so.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace tc {

class LogThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                         Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Whether to write the line now. When it may, the result is the number of lines left
    // out since the last one written; otherwise nothing (and this line is counted).
    std::optional<std::uint64_t> admit();

    // " (N similar lines left out)" to append to a line, or "" when none were.
    static std::string omitted_note(std::uint64_t omitted);

private:
    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_written_;
    std::uint64_t omitted_ = 0;
};

// A warning through `throttle`: formatted only when it is written, with the count of
// those left out since the previous one.
template <typename... Args>
void warn_throttled(spdlog::logger& logger, LogThrottle& throttle, fmt::format_string<Args...> format,
                    Args&&... args) {
    const auto omitted = throttle.admit();
    if (!omitted) return;
    logger.warn("{}{}", fmt::format(format, std::forward<Args>(args)...), LogThrottle::omitted_note(*omitted));
}

}  // namespace tc
