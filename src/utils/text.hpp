#pragma once
// Small text helpers shared across the server. Everything here is ASCII-only on purpose:
// header names, schemes, host names and settings are ASCII, and locale-dependent case
// rules must never change what a request means.
#include <string>
#include <string_view>

namespace tc {

// Blanks, tabs, line ends, form feeds and vertical tabs.
inline constexpr std::string_view WHITESPACE = " \t\r\n\f\v";

// The text without leading and trailing white space, as a view into `text`.
std::string_view trim_whitespace_view(std::string_view text);

// The same, as an owned copy (safe on temporaries such as a command's output).
inline std::string trim_whitespace(std::string_view text) { return std::string(trim_whitespace_view(text)); }

constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower_ascii(std::string_view text);

// Equal when compared letter by letter without regard to ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// At most `max_bytes` of the text, cut at a UTF-8 character boundary, with "..." added
// when something was cut: for client-supplied values written to the log.
std::string clip_for_log(std::string_view text, std::size_t max_bytes = 200);

}  // namespace tc
