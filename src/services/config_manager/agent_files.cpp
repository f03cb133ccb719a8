/*
 * Writes the provider key into the agent's auth profile and models files. with_auth_profile and
 * with_provider_key take the parsed document, or none for a missing file, and return it changed.
 * The update functions wrap them with reading, creating the parent directory, atomic writing and
 * logging. Any exception in that chain is caught and reported as false, so callers get a flag
 * rather than an exception.
 */
#include "services/config_manager/agent_files.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "services/config_manager/constants.hpp"

namespace tc::agent_files {

namespace fs = std::filesystem;

namespace {

// This is the profile key within profiles: the provider id followed by ":default".
std::string provider_profile_id() { return std::string(PROVIDER_ID) + ":default"; }

// The document on disk, or none when there is no file. Throws when it cannot be read or parsed.
std::optional<Json> read_existing(const std::string& path) {
    std::error_code ec;
    // A missing file is not an error and leads to a fresh document. A failed existence check is an
    // error, rather than being taken as absence.
    if (!fs::exists(path, ec)) {
        if (ec) throw std::system_error(ec, "cannot read " + path);
        return std::nullopt;
    }
    // The read is bounded by MAX_AGENT_FILE_BYTES, and a parse failure propagates to the catch in
    // the update functions.
    return json_io::parse(json_io::read_text_file(path, MAX_AGENT_FILE_BYTES));
}

void write_agent_file(const std::string& path, const Json& document) {
    // Mode 0600 before the first byte is written: the file holds the provider key.
    json_io::write_file_atomic(path, json_io::dump(document, 2, true), AGENT_FILE_MODE);
}

// Creates the member as an empty object when it is absent, and refuses a member of any other type,
// naming it by `what` in the error.
Json& object_member(Json& parent, const char* key, const char* what) {
    if (!parent.contains(key)) parent[key] = Json::object();
    Json& member = parent[key];
    if (!member.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
    return member;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Json with_auth_profile(std::optional<Json> existing, const std::string& api_key, std::int64_t created_at_ms) {
    // A new document gets version 1 and four empty objects; an existing one keeps its own version
    // and members.
    Json document = existing ? std::move(*existing)
                             : Json{{"version", 1},
                                    {"profiles", Json::object()},
                                    {"order", Json::object()},
                                    {"lastGood", Json::object()},
                                    {"usageStats", Json::object()}};
    if (!document.is_object()) throw std::invalid_argument("the file does not hold a JSON object");
    object_member(document, "profiles", "profiles");
    // These three members are added when absent but, unlike profiles, are not checked for type.
    for (const char* key : {"order", "lastGood", "usageStats"}) {
        if (!document.contains(key)) document[key] = Json::object();
    }
    // Replaced whole; an existing profile keeps its place among the others. (Looked up only
    // now: adding members above may have moved it.)
    document["profiles"][provider_profile_id()] = Json{{"type", "api_key"},
                                           {"provider", std::string(PROVIDER_ID)},
                                           {"key", api_key},
                                           {"createdAt", created_at_ms}};
    return document;
}

Json with_provider_key(std::optional<Json> existing, const std::string& api_key, const std::string& base_url) {
    Json document = existing ? std::move(*existing) : Json{{"providers", Json::object()}};
    if (!document.is_object()) throw std::invalid_argument("the file does not hold a JSON object");
    Json& providers = object_member(document, "providers", "providers");
    const std::string provider_id(PROVIDER_ID);
    // Only a new provider entry gets base_url. An existing entry keeps its baseUrl, api and models
    // and has only apiKey replaced.
    if (!providers.contains(provider_id)) {
        providers[provider_id] =
            Json{{"baseUrl", base_url}, {"apiKey", api_key}, {"api", "openai-completions"}, {"models", Json::array()}};
    } else {
        Json& provider = providers[provider_id];
        if (!provider.is_object()) throw std::invalid_argument("providers.vorqa is not an object");
        provider["apiKey"] = api_key;
    }
    return document;
}

bool update_auth_profiles_file(const std::string& path, const std::string& api_key, spdlog::logger& log) {
    try {
        // Creating the directories inside the try means a failure there is reported as false, like
        // any other failure.
        fs::create_directories(fs::path(path).parent_path());
        write_agent_file(path, with_auth_profile(read_existing(path), api_key, now_ms()));
    } catch (const std::exception& error) {
        log.error("Failed to update auth-profiles.json: {}", error.what());
        return false;
    }
    // Logs only the profile id, never the key.
    log.info("Updated auth-profiles.json with new API key for {}", provider_profile_id());
    return true;
}

bool update_agent_models_file(const std::string& path, const std::string& api_key, const std::string& base_url,
                              spdlog::logger& log) {
    try {
        fs::create_directories(fs::path(path).parent_path());
        write_agent_file(path, with_provider_key(read_existing(path), api_key, base_url));
    } catch (const std::exception& error) {
        log.error("Failed to progress agent models.json: {}", error.what());
        return false;
    }
    log.info("Updated agent models.json with new API key for {}", PROVIDER_ID);
    return true;
}

}  // namespace tc::agent_files
