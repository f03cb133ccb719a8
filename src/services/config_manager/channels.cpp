// Store operations of the messaging channels: each platform's settings are one member of the
// gateway configuration's top-level `channels` object.
#include <spdlog/spdlog.h>

#include "services/config_manager/channel_settings.hpp"
#include "services/config_manager/store_frame.hpp"

namespace tc {

namespace {

// The `channels` object of a configuration, or null when there is none (or it is no object).
const Json* channels_of(const Json& config) {
    const auto found = config.find("channels");
    return found != config.end() && found->is_object() ? &*found : nullptr;
}

Json stored_entry(const Json& config, const std::string& platform) {
    const Json* channels = channels_of(config);
    if (channels == nullptr) return nullptr;
    const auto found = channels->find(platform);
    return found != channels->end() ? *found : Json(nullptr);
}

// The `channels` object of the edited configuration, created when missing. Anything else
// under that name is not ours to replace.
Json& writable_channels(WriteScope& scope) {
    Json& config = scope.gateway;
    if (!config.contains("channels")) config["channels"] = Json::object();
    Json& channels = config["channels"];
    if (!channels.is_object()) scope.reject("The gateway configuration's channels member is not an object");
    return channels;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
    return out;
}

}  // namespace

ChannelEntry ConfigManager::get_channel_config(const std::string& platform) const {
    ChannelEntry entry;
    entry.config = stored_entry(*snapshot()->tarnwick_config, platform);
    entry.exists = !entry.config.is_null();
    return entry;
}

Json ConfigManager::list_channel_configs() const {
    const Json* channels = channels_of(*snapshot()->tarnwick_config);
    return channels != nullptr ? *channels : Json::object();
}

ChannelValidation ConfigManager::validate_channel_config(const std::string& platform, const Json& settings) const {
    // Against the in-memory entry: validation never reloads.
    const Json existing = stored_entry(*snapshot()->tarnwick_config, platform);
    channels::ChannelCheck check =
        channels::check_channel_settings(platform, channels::merge_channel_settings(existing, settings, true));
    ChannelValidation validation;
    validation.valid = check.valid;
    validation.errors = std::move(check.errors);
    return validation;
}

ChannelWrite ConfigManager::set_channel_config(const std::string& platform, const Json& settings) {
    StoreFrame frame(*this);
    auto edit = [&](WriteScope& scope) {
        Json& channels = writable_channels(scope);
        const auto found = channels.find(platform);
        const Json existing = found != channels.end() ? *found : Json(nullptr);
        // Checked against the entry just reloaded, the one the write merges into: a check against
        // an older copy could let through an entry that no request's settings made valid.
        const channels::ChannelCheck check =
            channels::check_channel_settings(platform, channels::merge_channel_settings(existing, settings, true));
        if (!check.valid) {
            throw StoreRefusal(RefusalKind::invalid_request, "Invalid configuration: " + joined(check.errors));
        }
        channels[platform] = channels::merge_channel_settings(existing, settings, false);
    };
    auto result = frame.write(WriteOptions{}, edit);
    if (result.error) log_->error("Channel configuration for {} not saved: {}", platform, *result.error);
    ChannelWrite write;
    write.success = result.success;
    write.backup_reference = std::move(result.backup_reference);
    return write;
}

ChannelRemoval ConfigManager::delete_channel_config(const std::string& platform) {
    StoreFrame frame(*this);
    auto edit = [&](WriteScope& scope) {
        const auto channels = scope.gateway.find("channels");
        if (channels == scope.gateway.end() || !channels->is_object() || !channels->contains(platform)) {
            scope.keep_gateway_file();  // nothing to remove: the file stays as it is
            return false;
        }
        channels->erase(platform);  // an empty `channels` object stays
        return true;
    };
    auto result = frame.write(WriteOptions{}, edit);
    ChannelRemoval removal;
    removal.success = result.success;
    removal.backup_reference = std::move(result.backup_reference);
    removal.deleted = result.value.value_or(false);
    return removal;
}

}  // namespace tc
