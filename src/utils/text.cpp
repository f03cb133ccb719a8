/*
 * ASCII-only helpers for trimming, case folding, comparison without regard to case, and clipping
 * text for the log.
 */
#include "utils/text.hpp"

#include <algorithm>

namespace tc {

std::string_view trim_whitespace_view(std::string_view text) {
    const auto first = text.find_first_not_of(WHITESPACE);
    // Empty or all-blank text gives an empty view: "  a b \n" gives "a b", and "  " gives "".
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower_ascii(x) == to_lower_ascii(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string clip_for_log(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    // Step back over continuation bytes so no character is cut in half.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

}  // namespace tc
