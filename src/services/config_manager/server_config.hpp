#pragma once
// The server's own settings, stored in server-config.json beside the gateway configuration.
#include <optional>
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

struct ServerConfig {
    std::optional<std::string> api_key;        // the provider key, in plain text (file mode 0600)
    std::optional<std::string> default_model;  // a model key such as "vorqa/Kimi-K2.5"
    std::vector<std::string> fallback_models;
    std::optional<std::string> last_backup_path;  // the latest backup reference
    std::string config_version = "1.0.0";         // kept as read, never changed by the server

    // Exactly the five members, in this order, absent values as null.
    Json to_json() const;

    // Builds the record from a JSON object; members it does not know are ignored.
    // Throws std::invalid_argument naming the offending member.
    static ServerConfig from_json(const Json& value);

    bool operator==(const ServerConfig&) const = default;
};

}  // namespace tc
