#pragma once
// The terminal's settings from the environment, read once at start-up.
#include <chrono>
#include <cstddef>

namespace tc::terminal {

inline constexpr const char* KEEP_SECONDS_VARIABLE = "TARNWICK_CONSOLE_TERMINAL_KEEP_SECONDS";
inline constexpr const char* KEEP_MAX_VARIABLE = "TARNWICK_CONSOLE_TERMINAL_KEEP_MAX";
// A test aid, like BACKUP_CHECK_INTERVAL_SECONDS: the length of one second of the idle
// time-out, in milliseconds, so a test of a 30 s time-out need not wait 30 s.
inline constexpr const char* IDLE_SECOND_VARIABLE = "TERMINAL_IDLE_SECOND_MS";

struct TerminalSettings {
    // How long a shell whose connection asked to keep it waits for a client to take it back.
    std::chrono::seconds keep{600};
    // Kept shells without a connection at most; past it the one kept longest is ended.
    std::size_t keep_max = 32;
    // Output remembered per kept shell, shown to the client that takes it back.
    std::size_t replay_bytes = 256 * 1024;
    std::chrono::milliseconds idle_second{1000};
};

// The defaults, replaced by the variables that are set. Throws std::invalid_argument, with
// a message naming the variable, for a value out of range or not a whole number.
TerminalSettings terminal_settings_from_environment();

}  // namespace tc::terminal
