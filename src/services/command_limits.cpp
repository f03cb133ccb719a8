/*
 * Reads the command time limits from the environment, falling back to the defaults in
 * CommandTimeLimits, and formats durations as seconds for messages.
 */
#include "services/command_limits.hpp"

#include <stdexcept>

#include "utils/home.hpp"

namespace tc {

namespace {

std::chrono::seconds read_seconds(const char* variable, std::chrono::seconds fallback) {
    const auto value = env_value(variable);
    if (!value) return fallback;
    // A cap of six digits keeps std::stol from overflowing. Anything else, such as "", "1e3" or
    // "-5", becomes 0 and is refused below, as are 0 itself and 90000, which exceeds 86400.
    const bool digits_only = !value->empty() && value->size() <= 6 &&
                             value->find_first_not_of("0123456789") == std::string::npos;
    const long seconds = digits_only ? std::stol(*value) : 0;
    if (seconds < 1 || seconds > MAX_TIMEOUT_SECONDS) {
        throw std::invalid_argument(std::string(variable) + " must be a whole number of seconds from 1 to " +
                                    std::to_string(MAX_TIMEOUT_SECONDS) + ", got '" + *value + "'");
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

CommandTimeLimits command_time_limits_from_environment() {
    const CommandTimeLimits defaults;
    return {read_seconds(COMMAND_TIMEOUT_VARIABLE, defaults.command),
            read_seconds(UPGRADE_TIMEOUT_VARIABLE, defaults.upgrade)};
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    std::string number = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 to the remainder yields a zero-padded three-digit fraction. For example,
        // 1050 ms gives "050", then "05" once trailing zeros are stripped, so the text is "1.05
        // seconds". Exactly 1000 ms takes the singular.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);  // three digits
        while (fraction.back() == '0') fraction.pop_back();
        number += "." + fraction;
    }
    return number + (ms == 1000 ? " second" : " seconds");
}

}  // namespace tc
