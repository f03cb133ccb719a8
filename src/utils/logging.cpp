// The shared stderr sink: one formatted line per message, with registered secrets
// masked after formatting, so no path through a format string can reveal them.
#include "logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "home.hpp"
#include "text.hpp"

namespace tc::log {
namespace {

// register_secret ignores shorter values, and their percent-encoded forms with them.
constexpr std::size_t MIN_SECRET_LENGTH = 4;
constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] [%n] %v";
// The journal stamps each line itself and shows the level as the line's priority.
constexpr const char* JOURNAL_PATTERN = "[%n] %v";
constexpr const char* DEFAULT_ORIGIN = "tarnwick_console";

// Percent-encoding of everything but the unreserved characters, as a secret shows up
// inside a URL's query or path.
std::string url_encoded(std::string_view text) {
    // Every other byte becomes %XY from its high and low nibble: '/' (0x2F) gives "%2F", so "ab
    // c!" is also masked as "ab%20c%21".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 0xF]);
        }
    }
    return encoded;
}

// The "<N>" prefix of the syslog priority a level maps to.
std::string_view priority_prefix(spdlog::level::level_enum level) {
    // Levels without a case of their own, info among them, map to <6>.
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "<7>";
        case spdlog::level::warn: return "<4>";
        case spdlog::level::err: return "<3>";
        case spdlog::level::critical: return "<2>";
        default: return "<6>";
    }
}

// Every line of a message gets the prefix: the journal reads each line as a record of its own.
std::string with_priority(std::string_view text, std::string_view prefix) {
    std::string out;
    out.reserve(text.size() + prefix.size());
    std::size_t start = 0;
    // An empty text gives an empty result, and a last line without a newline still gets its
    // prefix: "a\nb" becomes "<6>a\n<6>b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.append(prefix);
        out.append(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::unique_ptr<spdlog::formatter> formatter_for(bool journal) {
    // Every message ends in "\n"; the journal pattern leaves out the time and the level.
    return std::make_unique<spdlog::pattern_formatter>(journal ? JOURNAL_PATTERN : PATTERN,
                                                       spdlog::pattern_time_type::local, "\n");
}

// Formats, masks and writes each line under base_sink's mutex_, and keeps lines of the listed
// origins in held_ until they are written together.
class MaskingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void use_journal_format(bool journal) {
        std::lock_guard lock(mutex_);
        // Lines already held were formatted in the old layout, so they go out before the switch.
        write_held();
        journal_ = journal;
        formatter_ = formatter_for(journal);
    }

    void add_secret(std::string secret) {
        std::lock_guard lock(mutex_);
        // Duplicates are dropped, so registering a secret again adds no work to masking.
        if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
            secrets_.push_back(std::move(secret));
        }
    }

    ~MaskingSink() override {
        // At exit: what is held back still reaches the log.
        std::lock_guard lock(mutex_);
        write_held();
    }

    void hold_lines_of(std::string origin) {
        std::lock_guard lock(mutex_);
        if (std::find(held_origins_.begin(), held_origins_.end(), origin) == held_origins_.end()) {
            held_origins_.push_back(std::move(origin));
        }
    }

    void redirect(std::ostream* output) {
        std::lock_guard lock(mutex_);
        test_output_ = output;
    }

protected:
    // base_sink calls this with mutex_ held, so secrets_, held_origins_, held_ and journal_ need
    // no lock of their own here.
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::string_view line(formatted.data(), formatted.size());
        std::string prefixed;
        // The priority prefix is added before masking, so masking sees the line exactly as it will
        // be written.
        if (journal_) {
            prefixed = with_priority(line, priority_prefix(message.level));
            line = prefixed;
        }
        const std::string_view origin(message.logger_name.data(), message.logger_name.size());
        if (std::find(held_origins_.begin(), held_origins_.end(), origin) != held_origins_.end()) {
            if (secrets_.empty()) {
                held_.append(line);
            } else {
                held_.append(masked(line));
            }
            // At 32 KiB everything held is written in one go.
            if (held_.size() >= HELD_LIMIT) write_held();
            return;
        }
        // Held lines go out before this one, so output keeps the order in which messages arrived.
        write_held();
        if (secrets_.empty()) {
            write(line);
        } else {
            write(masked(line));
        }
    }

    // flush() calls this under the mutex, which is how flush_held_lines writes what is held.
    void flush_() override {
        write_held();
        if (test_output_ != nullptr) test_output_->flush();
    }

private:
    // Every stretch covered by any occurrence of any secret becomes one "***", so
    // overlapping secrets leave no fragment of either.
    std::string masked(std::string_view line) const {
        // Each occurrence becomes a [start, end) span, overlapping ones included, because the
        // search restarts one byte after each hit.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (const auto& secret : secrets_) {
            for (auto at = line.find(secret); at != std::string_view::npos; at = line.find(secret, at + 1)) {
                spans.emplace_back(at, at + secret.size());
            }
        }
        if (spans.empty()) return std::string(line);
        std::sort(spans.begin(), spans.end());
        std::string result;
        result.reserve(line.size());
        std::size_t copied = 0;
        for (std::size_t i = 0; i < spans.size();) {
            const std::size_t start = spans[i].first;
            std::size_t end = spans[i].second;
            // Spans that overlap or touch merge: with secrets "abcd" and "cdef" in "xabcdefy",
            // [1,5) and [3,7) become [1,7), giving "x***y".
            for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
            result.append(line.substr(copied, start - copied));
            result.append("***");
            copied = end;
        }
        result.append(line.substr(copied));
        return result;
    }

    void write(std::string_view text) {
        if (test_output_ != nullptr) {
            test_output_->write(text.data(), static_cast<std::streamsize>(text.size()));
            return;
        }
        // One write per line where possible, so lines of concurrent writers stay whole.
        while (!text.empty()) {
            // After a short write the rest is sent in the next round; a write interrupted by a
            // signal is retried.
            const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // nowhere left to report it
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void write_held() {
        if (held_.empty()) return;
        write(held_);
        held_.clear();
    }

    static constexpr std::size_t HELD_LIMIT = 32 * 1024;

    std::vector<std::string> secrets_;
    std::vector<std::string> held_origins_;
    std::string held_;  // whole lines of held_origins_, not yet written
    std::ostream* test_output_ = nullptr;
    bool journal_ = false;
};

// Names match without regard to ASCII case. An unset or empty variable gives debug; any other
// value, such as "trace", is stored in `unknown` and also gives debug.
spdlog::level::level_enum configured_level(std::string* unknown) {
    const auto value = env_value("TC_LOG_LEVEL");
    if (!value || value->empty()) return spdlog::level::debug;
    const std::string name = to_lower_ascii(*value);
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warning" || name == "warn") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    *unknown = *value;
    return spdlog::level::debug;
}

// Built once, on the first state() call. The journal layout is chosen only when JOURNAL_STREAM
// names the file on stderr, and the level read then applies to every logger made later.
struct State {
    std::shared_ptr<MaskingSink> sink = std::make_shared<MaskingSink>();
    spdlog::level::level_enum level = spdlog::level::debug;
    std::string unknown_level;
    std::mutex loggers_mutex;

    State() {
        const auto stream = env_value("JOURNAL_STREAM");
        sink->use_journal_format(stream && is_journal_stream(*stream, STDERR_FILENO));
        level = configured_level(&unknown_level);
    }
};

State& state() {
    static State instance;
    return instance;
}

// Callers hold loggers_mutex, so looking up and registering one origin cannot interleave, and each
// origin gets one logger on the shared sink.
std::shared_ptr<spdlog::logger> get_locked(State& s, const std::string& origin) {
    if (auto existing = spdlog::get(origin)) return existing;
    auto logger = std::make_shared<spdlog::logger>(origin, s.sink);
    logger->set_level(s.level);
    spdlog::register_logger(logger);
    return logger;
}

void set_up_default_logger() {
    State& s = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(s.loggers_mutex);
        logger = get_locked(s, DEFAULT_ORIGIN);
    }
    // Plain spdlog::info(...) calls then go through the masking sink too.
    spdlog::set_default_logger(logger);
    // This warning is written once, since set_up_default_logger runs only once.
    if (!s.unknown_level.empty()) {
        logger->warn("TC_LOG_LEVEL '{}' is not one of debug, info, warning, error; using debug", s.unknown_level);
    }
}

}  // namespace

bool is_journal_stream(std::string_view journal_stream, int fd) {
    const auto colon = journal_stream.find(':');
    if (colon == std::string_view::npos) return false;
    const char* end = journal_stream.data() + journal_stream.size();
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto dev = std::from_chars(journal_stream.data(), journal_stream.data() + colon, device);
    const auto ino = std::from_chars(journal_stream.data() + colon + 1, end, inode);
    // Both numbers must be non-empty and use up their whole side of the colon: "12:34" passes,
    // while "12:", ":34" and "12x:34" do not.
    if (dev.ec != std::errc() || dev.ptr != journal_stream.data() + colon || ino.ec != std::errc() || ino.ptr != end ||
        colon == 0 || colon + 1 == journal_stream.size()) {
        return false;
    }
    struct stat info {};
    // The comparison is against the device and inode of the file `fd` has open now.
    if (::fstat(fd, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

void init() {
    static std::once_flag once;
    // Later calls return at once; get() calls this first, so the default logger exists before any
    // other logger.
    std::call_once(once, set_up_default_logger);
}

std::shared_ptr<spdlog::logger> get(const std::string& origin) {
    init();
    State& s = state();
    std::lock_guard lock(s.loggers_mutex);
    return get_locked(s, origin);
}

void register_secret(std::string_view secret) {
    // Length is checked before encoding, so a 3-character value is ignored even when its encoded
    // form is longer.
    if (secret.size() < MIN_SECRET_LENGTH) return;
    MaskingSink& sink = *state().sink;
    sink.add_secret(std::string(secret));
    // The encoded form is added only when it differs, that is, when the secret has a byte outside
    // the unreserved set.
    if (std::string encoded = url_encoded(secret); encoded != secret) sink.add_secret(std::move(encoded));
}

void hold_lines_of(const std::string& origin) { state().sink->hold_lines_of(origin); }

void flush_held_lines() { state().sink->flush(); }

// The sink reads the redirect on each write, so it takes effect from the next line.
void redirect_output_for_testing(std::ostream* output) { state().sink->redirect(output); }

void use_journal_format_for_testing(bool journal) { state().sink->use_journal_format(journal); }

}  // namespace tc::log
