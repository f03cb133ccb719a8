#pragma once
// One line per answered request: peer, method, path (never the query: it may carry
// secrets), status, body bytes sent and the time from header to last byte. Header values
// are never logged. On by default; TC_ACCESS_LOG=0 turns it off. A flood of answers with
// one status is written as one line a second with its count.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace tc::http {

// Keeps a flood of one cause (a status code) down to a summary line per window: past
// `lines_per_window` lines of a cause in a window, its lines are counted instead of
// written, and so are all of them in the windows that follow while it keeps that rate.
class FloodCounter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Summary {
        int cause;
        std::uint64_t left_out;
        std::chrono::steady_clock::duration span;
        std::string last_peer;
    };

    FloodCounter(std::uint64_t lines_per_window, std::chrono::steady_clock::duration window, Clock clock);

    // Whether the line of `cause` is written on its own; summaries of the windows that have
    // ended are appended to `due` (a cause's summary waits for the next line of any cause).
    bool admit(int cause, std::string_view peer, std::vector<Summary>& due);
    // The summaries still pending, as at the end.
    std::vector<Summary> flush();

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::uint64_t seen = 0;
        std::uint64_t left_out = 0;
        bool flooding = false;
        std::string last_peer;
    };
    void roll(int cause, Window& window, std::chrono::steady_clock::time_point now, std::vector<Summary>& due);

    std::uint64_t lines_per_window_;
    std::chrono::steady_clock::duration window_;
    Clock clock_;
    std::map<int, Window> windows_;
    // The earliest end of a window with lines left out: summaries are looked for from then.
    std::optional<std::chrono::steady_clock::time_point> next_due_;
};

class AccessLog {
public:
    explicit AccessLog(bool enabled);
    ~AccessLog();

    // Reads TC_ACCESS_LOG: "0", "false", "off" or "no" turn the log off.
    static bool enabled_by_environment();

    bool enabled() const { return logger_ != nullptr; }
    void record(std::string_view method, std::string_view target, int status, std::uint64_t body_bytes,
                std::chrono::steady_clock::duration took, const std::optional<std::string>& peer) const;

private:
    void write_summaries(const std::vector<FloodCounter::Summary>& summaries) const;

    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex mutex_;
    mutable FloodCounter floods_;
};

// The path of a request target without its query, printable and at most 200 characters:
// other bytes are shown percent-encoded so a line cannot be split or forged.
std::string loggable_path(std::string_view target);

}  // namespace tc::http
