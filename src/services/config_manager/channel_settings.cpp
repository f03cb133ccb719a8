/*
 * Defines the settings record of each supported platform and finds the record for a platform name.
 * It also merges a request's partial settings into a stored entry and validates the merged entry.
 * The records are static locals, each built on its first call. Callers merge first and then pass
 * the result to check_channel_settings. That function looks up the record, validates the entry,
 * and turns a ValidationError's issues into one report that names members and never quotes values.
 * The DingTalk record adds a rule across fields through validate_card_template.
 */
#include "services/config_manager/channel_settings.hpp"

namespace tc::channels {

using http::Default;
using http::MinLength;
using http::Minimum;
using http::Record;
using http::Type;

namespace {

// Shared by every dmPolicy and groupPolicy field; the Telegram fields add or_null, while the
// DingTalk and Feishu ones do not.
Type policy() { return Type::one_of({"allowlist", "open", "closed"}); }

// The card message type needs its template.
void validate_card_template(Json& instance) {
    const Json& template_id = instance["cardTemplateId"];
    // Absent counts the same as an empty string. With messageType "card" and cardTemplateId "",
    // the check throws; with "markdown", any template value passes.
    const bool missing = template_id.is_null() || (template_id.is_string() && template_id.get_ref<const std::string&>().empty());
    if (instance["messageType"] == "card" && missing) {
        throw http::ValueRefused("cardTemplateId is required when messageType is 'card'");
    }
}

// Python-style truthiness, which decides whether "" may overwrite a stored value.
bool is_non_empty(const Json& value) {
    // Null, false, 0, 0.0, "", [] and {} are falsy. A stored 0 or false is therefore overwritten
    // by "", while a stored "abc" is kept.
    switch (value.type()) {
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return false;
    }
}

bool is_empty_text(const Json& value) { return value.is_string() && value.get_ref<const std::string&>().empty(); }

// "botToken: Field required"; a rule across fields has no member to name.
std::string describe(const http::ValidationIssue& issue) {
    std::string where;
    // Location parts are joined with "."; a non-string part such as an array index is dumped, so
    // ["allowFrom", 0] gives "allowFrom.0".
    for (const auto& part : issue.loc) {
        if (!where.empty()) where += ".";
        where += part.is_string() ? part.get<std::string>() : part.dump();
    }
    // An issue with an empty location, as from a rule across fields, is reported by its message
    // alone.
    return where.empty() ? issue.msg : where + ": " + issue.msg;
}

}  // namespace

const Record& TelegramChannelConfig() {
    // Each chained field call adds one member; the finished temporary is moved into the static.
    static const Record record = std::move(
        Record("TelegramChannelConfig", "Telegram channel configuration")
            .field("enabled", Type::boolean(), "Whether the Telegram bot is enabled", Default{true})
            .field("platform", Type::one_of({"telegram"}), "Platform name", Default{"telegram"})
            .field("botToken", Type::string(), "Bot token issued by Telegram's BotFather", MinLength{1})
            .field("dmPolicy", policy().or_null(), "Direct message policy", Default{nullptr})
            .field("groupPolicy", policy().or_null(), "Group message policy", Default{nullptr})
            .field("allowFrom", Type::array_of(Type::string()).or_null(), "User ids allowed to send direct messages",
                   Default{nullptr})
            .field("dmHistoryLimit", Type::integer().or_null(), "Direct message history limit", Minimum{0},
                   Default{nullptr})
            .field("streamMode", Type::one_of({"partial", "full"}).or_null(), "Streaming mode", Default{nullptr})
            .field("actions", Type::map_of(Type::boolean()).or_null(), "Action switches", Default{nullptr})
            .field("markdown", Type::map_of(Type::any()).or_null(), "Markdown settings", Default{nullptr}));
    return record;
}

const Record& DingTalkChannelConfig() {
    static const Record record = std::move(
        Record("DingTalkChannelConfig", "DingTalk channel configuration")
            .field("enabled", Type::boolean(), "Whether the DingTalk robot is enabled", Default{true})
            .field("platform", Type::one_of({"dingtalk"}), "Platform name", Default{"dingtalk"})
            .field("clientId", Type::string(), "DingTalk client id", MinLength{1})
            .field("clientSecret", Type::string(), "DingTalk client secret", MinLength{1})
            .field("robotCode", Type::string(), "DingTalk robot code", MinLength{1})
            .field("corpId", Type::string(), "DingTalk corporation id", MinLength{1})
            .field("agentId", Type::string(), "DingTalk agent id", MinLength{1})
            .field("dmPolicy", policy(), "Direct message policy", Default{"open"})
            .field("groupPolicy", policy(), "Group message policy", Default{"open"})
            .field("messageType", Type::one_of({"markdown", "card"}), "Message type", Default{"card"})
            .field("cardTemplateId", Type::string().or_null(), "Card template id, required for card messages",
                   Default{nullptr})
            .field("debug", Type::boolean(), "Debug mode", Default{false})
            .check(validate_card_template));
    return record;
}

const Record& FeishuChannelConfig() {
    static const Record record = std::move(
        Record("FeishuChannelConfig", "Feishu channel configuration")
            .field("enabled", Type::boolean(), "Whether the Feishu bot is enabled", Default{true})
            .field("platform", Type::one_of({"feishu"}), "Platform name", Default{"feishu"})
            .field("appId", Type::string(), "Feishu app id", MinLength{1})
            .field("appSecret", Type::string(), "Feishu app secret", MinLength{1})
            .field("domain", Type::one_of({"feishu", "lark"}), "Feishu or Lark domain", Default{"feishu"})
            .field("groupPolicy", policy(), "Group message policy", Default{"open"})
            .field("renderMode", Type::one_of({"card", "text"}), "Render mode", Default{"card"}));
    return record;
}

const Record* channel_record(const std::string& platform) {
    // Matching is exact and case-sensitive: "Telegram" gets null, and check_channel_settings then
    // reports an unsupported platform.
    if (platform == "telegram") return &TelegramChannelConfig();
    if (platform == "dingtalk") return &DingTalkChannelConfig();
    if (platform == "feishu") return &FeishuChannelConfig();
    return nullptr;
}

Json merge_channel_settings(const Json& existing, const Json& request, bool keep_platform) {
    // A stored entry that is null or any non-object starts from an empty object, so the request
    // alone makes up the entry.
    Json merged = existing.is_object() ? existing : Json::object();
    for (const auto& [name, value] : request.items()) {
        if (name == "platform" && !keep_platform) continue;
        if (is_empty_text(value)) {
            const auto stored = merged.find(name);
            // Example: stored botToken "abc" plus request botToken "" keeps "abc"; with no stored
            // botToken, or a stored "", the "" is written.
            if (stored != merged.end() && is_non_empty(*stored)) continue;  // "" means "leave it as it is"
        }
        merged[name] = value;  // replaces in place, or appends
    }
    return merged;
}

ChannelCheck check_channel_settings(const std::string& platform, const Json& merged) {
    const Record* record = channel_record(platform);
    // An unknown platform gives one error and no validation.
    if (record == nullptr) return {false, {"Unsupported platform: " + platform}};
    try {
        record->validate(merged, Json::array());
        return {true, {}};
    } catch (const http::ValidationError& failure) {
        // One report for all failed members; the values themselves (secrets) are never quoted.
        const auto& issues = failure.issues();
        // Example: two issues on DingTalkChannelConfig give "2 validation errors for
        // DingTalkChannelConfig: clientId: …; robotCode: …", and one issue gives "1 validation
        // error for …".
        std::string report = std::to_string(issues.size()) + " validation error" + (issues.size() == 1 ? "" : "s") +
                             " for " + record->name() + ": ";
        for (std::size_t i = 0; i < issues.size(); ++i) report += (i ? "; " : "") + describe(issues[i]);
        return {false, {report}};
    }
}

}  // namespace tc::channels
