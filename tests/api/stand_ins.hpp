#pragma once
// The stand-in gateway and npm for API tests: installed into the temporary home's npm program
// directory (where the command runner's PATH finds them first), told to misbehave through their
// control file, and asked which commands they ran.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_process.hpp"

namespace tc::api_test {

inline void install_stand_ins(const std::filesystem::path& home) {
    const std::filesystem::path bin = home / ".npm-global" / "bin";
    std::filesystem::create_directories(bin);
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(TC_SOURCE_DIR) / "stand-ins" / "gateway" / "bin")) {
        std::filesystem::copy_file(entry.path(), bin / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

inline std::filesystem::path stand_in_state(const ServerProcess& server) {
    return server.home() / ".tarnwick-stand-in";
}

// Fresh copies of the stand-ins and an empty state (no calls, no control file, not running).
inline void reset_stand_ins(const ServerProcess& server) {
    std::error_code ignored;
    std::filesystem::remove_all(stand_in_state(server), ignored);
    std::filesystem::remove_all(server.home() / ".npm-global", ignored);
    install_stand_ins(server.home());
    std::filesystem::create_directories(stand_in_state(server));
}

// Lines of the control file: TARNWICK_STANDIN_<COMMAND>_<WHAT>=<value>.
inline void control(const ServerProcess& server, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(stand_in_state(server) / "control", text);
}

struct Call {
    pid_t pid;
    std::string command;  // e.g. "tarnwick gateway start"
};

inline std::vector<Call> calls(const ServerProcess& server) {
    std::vector<Call> result;
    std::ifstream in(stand_in_state(server) / "calls");
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        result.push_back({static_cast<pid_t>(std::stol(line.substr(0, blank))), line.substr(blank + 1)});
    }
    return result;
}

}  // namespace tc::api_test
