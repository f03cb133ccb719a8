/*
 * Picks the program a terminal runs and builds its starting environment. shell_for returns a
 * non-empty requested shell at once. Only without one does it read the user database and the SHELL
 * variable and pass both to choose_shell, which takes the first non-empty of the three and
 * otherwise falls back to FALLBACK_SHELL.
 */
#include "services/terminal/shell.hpp"

#include <unistd.h>

#include <string_view>

#include "utils/home.hpp"
#include "utils/inherited_environment.hpp"

extern char** environ;

namespace tc::terminal {

std::optional<std::string> login_shell() {
    std::optional<UserEntry> entry = user_database_entry();
    if (!entry || entry->shell.empty()) return std::nullopt;
    return entry->shell;
}

std::string choose_shell(const std::optional<std::string>& requested, const std::optional<std::string>& login,
                         const std::optional<std::string>& shell_variable) {
    // An empty string counts as not given, so an empty SHELL falls through to the next choice.
    for (const auto* candidate : {&requested, &login, &shell_variable}) {
        if (*candidate && !(*candidate)->empty()) return **candidate;
    }
    return FALLBACK_SHELL;
}

std::string shell_for(const std::optional<std::string>& requested) {
    if (requested && !requested->empty()) return *requested;
    return choose_shell(std::nullopt, login_shell(), env_value("SHELL"));
}

std::vector<std::string> shell_environment(int cols, int rows, const std::string& home) {
    const std::vector<std::pair<std::string_view, std::string>> own{
        {"TERM", TERMINAL_TYPE},
        {"COLUMNS", std::to_string(cols)},
        {"LINES", std::to_string(rows)},
        {"HOME", home},
    };
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' is compared by its whole text.
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [own_name, value] : own) replaced = replaced || name == own_name;
        if (!replaced && !kept_from_children(name)) entries.emplace_back(text);
    }
    // Added after the inherited entries, which no longer hold any of these four names.
    for (const auto& [name, value] : own) entries.push_back(std::string(name) + "=" + value);
    return entries;
}

}  // namespace tc::terminal
