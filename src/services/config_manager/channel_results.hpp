#pragma once
// What the store operations of the messaging channels give back.
#include <optional>
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

// One platform's stored entry.
struct ChannelEntry {
    Json config;          // the entry as stored, or null
    bool exists = false;  // the gateway configuration has an entry for the platform
};

// Settings checked against the platform's record, merged with the stored entry.
struct ChannelValidation {
    bool valid = false;
    std::vector<std::string> errors;  // empty, or one report naming every failed member
};

struct ChannelWrite {
    bool success = false;                         // every save succeeded
    std::optional<std::string> backup_reference;  // of the pre-update backup
};

struct ChannelRemoval {
    bool success = false;
    std::optional<std::string> backup_reference;
    bool deleted = false;  // there was an entry and it is gone; false leaves the file as it was
};

}  // namespace tc
