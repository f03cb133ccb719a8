/*
 * Builds the terminal settings by starting from TerminalSettings' defaults and replacing each
 * value whose environment variable is set, once that value passes its range check; replay_bytes
 * always keeps its default.
 */
#include "services/terminal/terminal_settings.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

#include "utils/home.hpp"

namespace tc::terminal {

namespace {

// Returns `fallback` when env_value gives nothing. Otherwise the whole text must parse as one
// integer within low to high, so "30s", an empty value, or 0 where low is 1 all throw.
long long whole_number(const char* name, long long low, long long high, long long fallback) {
    const auto text = env_value(name);
    if (!text) return fallback;
    long long value = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    if (text->empty() || error != std::errc() || at != end || value < low || value > high) {
        throw std::invalid_argument(std::string(name) + " must be a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", got '" + *text + "'");
    }
    return value;
}

}  // namespace

TerminalSettings terminal_settings_from_environment() {
    TerminalSettings settings;
    // keep accepts one second up to a day (86400 seconds).
    settings.keep = std::chrono::seconds(whole_number(KEEP_SECONDS_VARIABLE, 1, 24 * 60 * 60, settings.keep.count()));
    settings.keep_max = static_cast<std::size_t>(
        whole_number(KEEP_MAX_VARIABLE, 1, 1024, static_cast<long long>(settings.keep_max)));
    settings.idle_second =
        std::chrono::milliseconds(whole_number(IDLE_SECOND_VARIABLE, 1, 1000, settings.idle_second.count()));
    return settings;
}

}  // namespace tc::terminal
