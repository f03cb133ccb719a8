/*
 * Writes one access-log line per answered request and keeps floods of one status down to summary
 * lines. record() asks a FloodCounter, under the log's mutex, whether the status still has room in
 * its current window, and writes the summaries that have come due before its own line. The counter
 * keeps one Window per status and a single earliest due time, so ended windows are swept only when
 * a line arrives at or after that time. The destructor flushes whatever is still pending.
 */
#include "http/access_log.hpp"

#include <algorithm>

#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace tc::http {

namespace {
constexpr std::size_t MAX_LOGGED_PATH = 200;
constexpr std::size_t MAX_LOGGED_METHOD = 16;
// Lines of one status a second before they are only counted: the operator's own clicking
// stays line by line, a flood (of 401s, say) costs a line a second instead of gigabytes.
constexpr std::uint64_t LINES_PER_SECOND = 20;
}  // namespace

FloodCounter::FloodCounter(std::uint64_t lines_per_window, std::chrono::steady_clock::duration window, Clock clock)
    : lines_per_window_(lines_per_window), window_(window), clock_(std::move(clock)) {}

void FloodCounter::roll(int cause, Window& window, std::chrono::steady_clock::time_point now,
                        std::vector<Summary>& due) {
    if (now - window.start < window_) return;
    if (window.left_out > 0) due.push_back({cause, window.left_out, now - window.start, std::move(window.last_peer)});
    // Still at the flood's rate (and the flood did not pause since): the next window is
    // counted from its first line.
    window.flooding = window.seen > lines_per_window_ && now - window.start < 2 * window_;
    window.start = now;
    window.seen = 0;
    window.left_out = 0;
    window.last_peer.clear();
}

bool FloodCounter::admit(int cause, std::string_view peer, std::vector<Summary>& due) {
    const auto now = clock_();
    // Every cause with lines left out is swept, not only `cause`. Ended windows emit their summary
    // and reset `left_out`, so only windows still running set the next due time.
    if (next_due_ && now >= *next_due_) {
        next_due_.reset();
        for (auto& [other, window] : windows_) {
            if (window.left_out == 0) continue;
            roll(other, window, now, due);
            if (window.left_out > 0 && (!next_due_ || window.start + window_ < *next_due_)) {
                next_due_ = window.start + window_;
            }
        }
    }
    auto [found, fresh] = windows_.try_emplace(cause);
    Window& window = found->second;
    if (fresh) {
        window.start = now;
    } else {
        roll(cause, window, now, due);
    }
    ++window.seen;
    if (!window.flooding && window.seen <= lines_per_window_) return true;
    // Only a window's first left-out line can move the due time earlier, to that window's end.
    if (window.left_out++ == 0) {
        const auto end = window.start + window_;
        if (!next_due_ || end < *next_due_) next_due_ = end;
    }
    window.last_peer.assign(peer);
    return false;
}

std::vector<FloodCounter::Summary> FloodCounter::flush() {
    std::vector<Summary> due;
    const auto now = clock_();
    for (auto& [cause, window] : windows_) {
        // Unlike roll(), this copies the last peer and leaves `seen`, `flooding` and `start` as
        // they are, so later lines are counted on the same terms.
        if (window.left_out > 0) due.push_back({cause, window.left_out, now - window.start, window.last_peer});
        window.left_out = 0;
    }
    next_due_.reset();
    return due;
}

AccessLog::AccessLog(bool enabled)
    : floods_(LINES_PER_SECOND, std::chrono::seconds(1), [] { return std::chrono::steady_clock::now(); }) {
    if (!enabled) return;
    logger_ = log::get("access");
    // Its own switch: the access log stays on when TC_LOG_LEVEL asks for warnings only.
    logger_->set_level(spdlog::level::info);
    log::hold_lines_of("access");
}

AccessLog::~AccessLog() {
    if (!logger_) return;
    std::lock_guard lock(mutex_);
    write_summaries(floods_.flush());
}

void AccessLog::write_summaries(const std::vector<FloodCounter::Summary>& summaries) const {
    for (const auto& summary : summaries) {
        logger_->info("{} more answers with status {} in {:.1f}s, not logged one by one (the last to {})",
                      summary.left_out, summary.cause, std::chrono::duration<double>(summary.span).count(),
                      summary.last_peer.empty() ? std::string_view("-") : std::string_view(summary.last_peer));
    }
}

bool AccessLog::enabled_by_environment() {
    auto value = env_value("TC_ACCESS_LOG");
    if (!value) return true;
    // The comparison is exact and case-sensitive, so "OFF" or "False" leave the log on.
    for (const char* off : {"0", "false", "off", "no"}) {
        if (*value == off) return false;
    }
    return true;
}

std::string loggable_path(std::string_view target) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string_view path = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(std::min(path.size(), MAX_LOGGED_PATH));
    for (unsigned char c : path) {
        // The length is checked before each byte. A path of exactly 200 printable bytes comes out
        // whole, while one of 201 comes out as its first 200 followed by "...".
        if (out.size() >= MAX_LOGGED_PATH) {
            out += "...";
            break;
        }
        // Bytes 0x21 to 0x7E are kept. Space, control bytes and anything above 0x7E become %XX in
        // upper-case hex, so "/a b" is logged as "/a%20b".
        if (c > 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    return out;
}

void AccessLog::record(std::string_view method, std::string_view target, int status, std::uint64_t body_bytes,
                       std::chrono::steady_clock::duration took, const std::optional<std::string>& peer) const {
    if (!logger_) return;
    const std::string_view peer_text = peer ? std::string_view(*peer) : std::string_view("-");
    {
        std::vector<FloodCounter::Summary> due;
        // Only the counter and its due summaries are under the lock, so summaries keep their order
        // and precede this request's line, while formatting happens outside.
        std::lock_guard lock(mutex_);
        const bool own_line = floods_.admit(status, peer_text, due);
        write_summaries(due);
        if (!own_line) return;
    }
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    const std::string_view path = target.substr(0, target.find('?'));
    // The usual path is printable and short: logged as it is, without a copy.
    const bool plain = path.size() <= MAX_LOGGED_PATH && std::all_of(path.begin(), path.end(), [](char c) {
                           return c > 0x20 && c < 0x7f;
                       });
    std::string cleaned;
    std::string_view shown = path;
    if (!plain) {
        cleaned = loggable_path(path);
        shown = cleaned;
    }
    // The listener accepts only token characters in a method.
    logger_->info("{} {} {} {} {}B {:.1f}ms", peer_text,
                  method.substr(0, MAX_LOGGED_METHOD), shown, status, body_bytes, ms);
}

}  // namespace tc::http
