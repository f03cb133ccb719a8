/*
 * Converts ServerConfig to and from JSON. to_json writes all five members and puts null where
 * optional text is missing. from_json needs an object and treats a missing or null text member as
 * unset. It keeps the defaults when fallback_models or config_version is absent, and throws
 * std::invalid_argument naming the member and the JSON type it found whenever a present value has
 * the wrong type.
 */
#include "services/config_manager/server_config.hpp"

#include <stdexcept>

namespace tc {
namespace {

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Gives messages such as "server config member 'api_key' must be a string or null, got number".
[[noreturn]] void reject(const char* member, const char* expected, const Json& got) {
    throw std::invalid_argument(std::string("server config member '") + member + "' must be " +
                                expected + ", got " + got.type_name());
}

// Missing and null both give nullopt, so the null that to_json writes reads back as unset.
std::optional<std::string> read_optional_text(const Json& object, const char* member) {
    const auto it = object.find(member);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) reject(member, "a string or null", *it);
    return it->get<std::string>();
}

}  // namespace

Json ServerConfig::to_json() const {
    Json object = Json::object();
    object["api_key"] = optional_text(api_key);
    object["default_model"] = optional_text(default_model);
    object["fallback_models"] = fallback_models;
    object["last_backup_path"] = optional_text(last_backup_path);
    object["config_version"] = config_version;
    return object;
}

ServerConfig ServerConfig::from_json(const Json& value) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string("server config must be a JSON object, got ") +
                                    value.type_name());
    }
    ServerConfig config;
    config.api_key = read_optional_text(value, "api_key");
    config.default_model = read_optional_text(value, "default_model");
    config.last_backup_path = read_optional_text(value, "last_backup_path");

    // One non-string entry rejects the whole file; entries pushed before it are lost with the
    // thrown config.
    if (const auto it = value.find("fallback_models"); it != value.end()) {
        if (!it->is_array()) reject("fallback_models", "a list of strings", *it);
        for (const Json& item : *it) {
            if (!item.is_string()) reject("fallback_models", "a list of strings", item);
            config.fallback_models.push_back(item.get<std::string>());
        }
    }
    // Unlike the text members, null is rejected here; an absent member keeps the default "1.0.0".
    if (const auto it = value.find("config_version"); it != value.end()) {
        if (!it->is_string()) reject("config_version", "a string", *it);
        config.config_version = it->get<std::string>();
    }
    return config;
}

}  // namespace tc
