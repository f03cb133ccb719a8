/*
 * Formats a system_clock time as local calendar time in two layouts. Both go through to_local,
 * which splits off the part below a second and converts the whole seconds with localtime_r.
 */
#include "timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace tc {
namespace {

struct LocalTime {
    std::tm fields{};
    long microseconds = 0;
};

LocalTime to_local(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor, unlike a cast, keeps the fraction non-negative for times before the epoch; anything
    // finer than a microsecond is truncated.
    const auto seconds = floor<std::chrono::seconds>(when);
    LocalTime local;
    local.microseconds = static_cast<long>(duration_cast<microseconds>(when - seconds).count());
    const std::time_t time = system_clock::to_time_t(seconds);
    localtime_r(&time, &local.fields);
    return local;
}

}  // namespace

std::string iso_local_timestamp(std::chrono::system_clock::time_point when) {
    const LocalTime local = to_local(when);
    const std::tm& t = local.fields;
    char text[64];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // The fraction is added after the seconds: 120400 µs gives ".120400", and zero adds nothing.
    if (local.microseconds != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06ld",
                                local.microseconds);
    }
    return std::string(text, static_cast<std::size_t>(length));
}

std::string compact_local_timestamp(std::chrono::system_clock::time_point when) {
    const std::tm& t = to_local(when).fields;
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", t.tm_year + 1900,
                                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace tc
