/*
 * Writes and reads the fixed HTTP date form, and checks If-None-Match and If-Range values against
 * a file's entity tag and modification time. http_date and parse_http_date use the same day and
 * month tables, so a date written here for a four-digit year parses back to the same second.
 * if_range_holds relies on parse_http_date for its date case, and neither header check allocates.
 */
#include "http/validators.hpp"

#include <ctime>

#include "utils/text.hpp"

namespace tc::http {

namespace {

constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the last two decimal digits of value, so 7 gives "07"; every caller passes a time field
// below 100.
void append_two_digits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// Reads an unsigned decimal. Empty text or any non-digit gives nothing. There is no overflow
// check, so callers pass at most four characters.
std::optional<int> digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string http_date(std::int64_t seconds_since_epoch) {
    const auto when = static_cast<std::time_t>(seconds_since_epoch);
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::string out;
    out.reserve(29);
    // The modulo keeps each index inside its seven- or twelve-entry table.
    out += DAYS[utc.tm_wday % 7];
    out += ", ";
    append_two_digits(out, utc.tm_mday);
    out += ' ';
    out += MONTHS[utc.tm_mon % 12];
    out += ' ';
    out += std::to_string(utc.tm_year + 1900);
    out += ' ';
    append_two_digits(out, utc.tm_hour);
    out += ':';
    append_two_digits(out, utc.tm_min);
    out += ':';
    append_two_digits(out, utc.tm_sec);
    out += " GMT";
    return out;
}

// The separators are checked at fixed offsets before any field is read: ", " at 3, spaces at 7, 11
// and 16, colons at 19 and 22, and " GMT" from 25 to the end.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    // The month name must match a table entry exactly, case included; otherwise month stays -1 and
    // the date is rejected below.
    int month = -1;
    for (int i = 0; i < 12; ++i) {
        if (text.substr(8, 3) == MONTHS[i]) month = i;
    }
    const auto day = digits(text.substr(5, 2));
    const auto year = digits(text.substr(12, 4));
    const auto hour = digits(text.substr(17, 2));
    const auto minute = digits(text.substr(20, 2));
    const auto second = digits(text.substr(23, 2));
    // These are range checks only. A day of 31 passes in any month, and 60 seconds is allowed for
    // a leap second.
    if (month < 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = month;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    return static_cast<std::int64_t>(::timegm(&utc));
}

// Skips spaces, tabs and commas between elements. Each element must be a quoted tag, optionally
// after "W/", and is compared with its quotes to etag. With etag "a1" in quotes, the value W/"a1",
// "b2" hits on the first element. An unquoted or unterminated element ends the walk with false,
// even if a later element would match.
bool none_match_hits(std::string_view header, std::string_view etag) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        const char c = header[pos];
        if (c == ' ' || c == '\t' || c == ',') {
            ++pos;
            continue;
        }
        if (c == '*') return true;
        if (header.substr(pos).starts_with("W/")) pos += 2;
        if (pos >= header.size() || header[pos] != '"') return false;
        const std::size_t close = header.find('"', pos + 1);
        if (close == std::string_view::npos) return false;
        if (header.substr(pos, close - pos + 1) == etag) return true;
        pos = close + 1;
    }
    return false;
}

// An entity tag is compared byte for byte, and a weak one always fails. Anything else must parse
// as a date equal to last_modified to the second, so an unparsable date fails.
bool if_range_holds(std::string_view header, std::string_view etag, std::int64_t last_modified) {
    header = trim_whitespace_view(header);
    if (header.starts_with('"')) return header == etag;
    if (header.starts_with("W/")) return false;
    const auto date = parse_http_date(header);
    return date && *date == last_modified;
}

}  // namespace tc::http
