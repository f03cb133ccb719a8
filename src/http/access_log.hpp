#pragma once
// One line per answered request: peer, method, path (never the query: it may carry
// secrets), status, body bytes sent and the time from header to last byte. Header values
// are never logged. On by default; TC_ACCESS_LOG=0 turns it off.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace tc::http {

class AccessLog {
public:
    explicit AccessLog(bool enabled);

    // Reads TC_ACCESS_LOG: "0", "false", "off" or "no" turn the log off.
    static bool enabled_by_environment();

    bool enabled() const { return logger_ != nullptr; }
    void record(std::string_view method, std::string_view target, int status, std::uint64_t body_bytes,
                std::chrono::steady_clock::duration took, const std::optional<std::string>& peer) const;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// The path of a request target without its query, printable and at most 200 characters:
// other bytes are shown percent-encoded so a line cannot be split or forged.
std::string loggable_path(std::string_view target);

}  // namespace tc::http
