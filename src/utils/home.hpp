#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tc {

// The server user's entry in the system's user database; fields it does not record are
// empty. None when the lookup fails.
struct UserEntry {
    std::string home;
    std::string shell;
};
std::optional<UserEntry> user_database_entry();

// The user's home directory: $HOME when set and not empty, else the user database entry.
std::filesystem::path home_directory();

// "~" or "~/..." at the start becomes the home directory; anything else is returned as is.
std::filesystem::path expand_user(const std::string& path);

// The value of an environment variable, or nullopt when it is not set (an empty value is set).
std::optional<std::string> env_value(const char* name);

}  // namespace tc
