#pragma once
// Which shell a terminal runs, and the environment it starts with.
#include <optional>
#include <string>
#include <vector>

namespace tc::terminal {

inline constexpr const char* FALLBACK_SHELL = "/bin/bash";
inline constexpr const char* TERMINAL_TYPE = "xterm-256color";

// The login shell recorded for this process's real user id in the user database; none when
// the lookup fails or the entry names no shell.
std::optional<std::string> login_shell();

// The first that is given and not empty: `requested`, the login shell, the SHELL variable,
// then /bin/bash.
std::string choose_shell(const std::optional<std::string>& requested, const std::optional<std::string>& login,
                         const std::optional<std::string>& shell_variable);

// choose_shell with this process's user database entry and environment.
std::string shell_for(const std::optional<std::string>& requested);

// This process's environment, as "NAME=value" entries, with TERM, COLUMNS, LINES and HOME
// set for the shell (replacing any inherited values).
std::vector<std::string> shell_environment(int cols, int rows, const std::string& home);

}  // namespace tc::terminal
