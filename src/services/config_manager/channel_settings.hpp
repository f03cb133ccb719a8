#pragma once
// The gateway's messaging channels: the settings record of each platform, the merge rule by
// which a request's (possibly partial) settings meet a stored entry, and the check of a merged
// entry against its platform's record.
#include <string>
#include <vector>

#include "http/records.hpp"
#include "utils/json_io.hpp"

namespace tc::channels {

// The settings records, one per platform.
const http::Record& TelegramChannelConfig();
const http::Record& DingTalkChannelConfig();
const http::Record& FeishuChannelConfig();

// The record of a platform name, or null for a platform this server does not manage.
const http::Record* channel_record(const std::string& platform);

// Merges `request` into a copy of `existing` (an object, or anything else for "no entry"):
// a non-empty value replaces or is appended, "" keeps a stored non-empty value, null and the
// other "" are stored as sent. `platform` members are skipped unless keep_platform (validation
// takes them, writes never store them).
Json merge_channel_settings(const Json& existing, const Json& request, bool keep_platform);

struct ChannelCheck {
    bool valid = false;
    std::vector<std::string> errors;  // empty, or one report naming every failed member
};

// Checks merged settings against the platform's record; undeclared members are ignored.
ChannelCheck check_channel_settings(const std::string& platform, const Json& merged);

}  // namespace tc::channels
