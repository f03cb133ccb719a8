#include "http/access_log.hpp"

#include <algorithm>

#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace tc::http {

namespace {
constexpr std::size_t MAX_LOGGED_PATH = 200;
constexpr std::size_t MAX_LOGGED_METHOD = 16;
}  // namespace

AccessLog::AccessLog(bool enabled) {
    if (!enabled) return;
    logger_ = log::get("access");
    // Its own switch: the access log stays on when TC_LOG_LEVEL asks for warnings only.
    logger_->set_level(spdlog::level::info);
    log::hold_lines_of("access");
}

bool AccessLog::enabled_by_environment() {
    auto value = env_value("TC_ACCESS_LOG");
    if (!value) return true;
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
        if (out.size() >= MAX_LOGGED_PATH) {
            out += "...";
            break;
        }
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
    logger_->info("{} {} {} {} {}B {:.1f}ms", peer ? std::string_view(*peer) : std::string_view("-"),
                  method.substr(0, MAX_LOGGED_METHOD), shown, status, body_bytes, ms);
}

}  // namespace tc::http
