/*
 * Finds the current user's home directory and shell from the environment or the user database,
 * expands a leading tilde in paths, and reads environment variables as optionals.
 * user_database_entry does the getpwuid_r lookup that home_directory falls back to when HOME is
 * unset or empty. expand_user builds on home_directory, so a user with no known home makes it
 * throw.
 */
#include "home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tc {

std::optional<UserEntry> user_database_entry() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; 4096 is the starting size then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the strings did not fit: the buffer doubles from 4096 to 8192 and on up to
        // 1 MiB, after which ERANGE ends the loop as none.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // found stays null with error 0 when the uid has no entry.
        if (error != 0 || found == nullptr) return std::nullopt;
        return UserEntry{found->pw_dir != nullptr ? found->pw_dir : "", found->pw_shell != nullptr ? found->pw_shell : ""};
    }
}

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (std::optional<UserEntry> entry = user_database_entry(); entry && !entry->home.empty()) return entry->home;
    throw std::runtime_error("cannot determine the home directory: HOME is not set and user " +
                             std::to_string(::getuid()) + " has no entry in the user database");
}

std::filesystem::path expand_user(const std::string& path) {
    // Only "~" alone or "~/..." expand; "~name/x" and "a/~" come back unchanged.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    std::string home = home_directory().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/" && path.size() > 1) home.clear();  // "~/x" with home "/" is "/x", not "//x"
    // Path "~" with home "/" keeps home and returns "/".
    return home + path.substr(1);
}

std::optional<std::string> env_value(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

}  // namespace tc
