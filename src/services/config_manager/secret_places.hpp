#pragma once
// The members of tarnwick.json that hold secrets, as JSON pointers: the provider key in the
// three places the console writes it, and the channels' credentials (the Telegram bot token,
// the DingTalk client secret, the Feishu app secret). Their values stay out of the log, and a
// summary of a change names them without ever showing what they hold.
#include <array>
#include <string_view>

namespace tc {

inline constexpr std::array<std::string_view, 6> SECRET_MEMBER_POINTERS = {
    "/models/providers/vorqa/apiKey",
    "/agents/defaults/memorySearch/remote/apiKey",
    "/env/vars/VORQA_API_KEY",
    "/channels/telegram/botToken",
    "/channels/dingtalk/clientSecret",
    "/channels/feishu/appSecret",
};

}  // namespace tc
