#pragma once
#include <string>
#include <string_view>

namespace tc {

// The text without leading and trailing blanks, tabs and line ends (git output, for example).
inline std::string trim_whitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace tc
