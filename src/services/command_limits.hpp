#pragma once
// The time limits of the gateway's commands: a gateway command that hangs would otherwise
// hold its request, its child processes and their descriptors for ever.
#include <chrono>
#include <string>

namespace tc {

// Read once at start-up; test aids, like BACKUP_CHECK_INTERVAL_SECONDS.
inline constexpr const char* COMMAND_TIMEOUT_VARIABLE = "TARNWICK_CONSOLE_COMMAND_TIMEOUT_SECONDS";
inline constexpr const char* UPGRADE_TIMEOUT_VARIABLE = "TARNWICK_CONSOLE_UPGRADE_TIMEOUT_SECONDS";
inline constexpr long MAX_TIMEOUT_SECONDS = 24 * 60 * 60;

struct CommandTimeLimits {
    // One command: start, stop, restart, health, doctor, and the restart after a restore.
    std::chrono::seconds command{120};
    // An upgrade or a reinstall as a whole, from its first command on.
    std::chrono::seconds upgrade{1200};
};

// The defaults, replaced by the variables that are set. Throws std::invalid_argument, with
// a message naming the variable, for a value that is not a whole number of seconds from 1
// to MAX_TIMEOUT_SECONDS.
CommandTimeLimits command_time_limits_from_environment();

// "1 second", "120 seconds", "1.5 seconds".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace tc
