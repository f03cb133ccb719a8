/*
 * Reads a Range header against a file size to choose a whole, partial or unsatisfiable answer, and
 * formats the matching Content-Range text. decide_byte_range strips the `bytes=` unit and uses
 * single_range_spec to require exactly one non-empty element. It splits that element at its dash
 * and parses each side with parse_position.
 */
#include "http/byte_range.hpp"

#include <limits>

#include "utils/text.hpp"

namespace tc::http {

namespace {

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Decimal digits only; a value too large for 64 bits saturates, which still orders it
// correctly against any file size.
std::optional<std::uint64_t> parse_position(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Comparing value with (max - digit) / 10 before multiplying keeps value * 10 + digit from
        // wrapping; once saturated, value stays at the maximum for every further digit.
        value = value > (NO_LIMIT - digit) / 10 ? NO_LIMIT : value * 10 + digit;
    }
    return value;
}

// The one non-empty element of the range set, or nothing when there are none or several.
std::optional<std::string_view> single_range_spec(std::string_view range_set) {
    std::optional<std::string_view> spec;
    while (true) {
        const std::size_t comma = range_set.find(',');
        const std::string_view element = trim_whitespace_view(range_set.substr(0, comma));
        if (!element.empty()) {
            // A second non-empty element rejects the whole set, so `bytes=0-9,20-29` gives
            // `whole`, while `bytes=0-9, ,` still gives `0-9`.
            if (spec) return std::nullopt;
            spec = element;
        }
        if (comma == std::string_view::npos) return spec;
        range_set.remove_prefix(comma + 1);
    }
}

}  // namespace

RangeDecision decide_byte_range(std::optional<std::string_view> range_header, std::uint64_t size) {
    const RangeDecision whole{};
    // Checked before any parsing, so on an empty file every header, even one naming a range, gives
    // `whole`.
    if (!range_header || size == 0) return whole;
    const std::string_view header = trim_whitespace_view(*range_header);
    constexpr std::string_view UNIT = "bytes=";
    if (!starts_with_ignoring_case(header, UNIT)) return whole;
    const auto spec = single_range_spec(header.substr(UNIT.size()));
    if (!spec) return whole;
    const std::size_t dash = spec->find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = spec->substr(0, dash);
    const std::string_view last_text = spec->substr(dash + 1);

    const RangeDecision unsatisfiable{RangeDecision::Kind::unsatisfiable, {}};
    if (first_text.empty()) {
        const auto suffix_length = parse_position(last_text);
        if (!suffix_length) return whole;
        if (*suffix_length == 0) return unsatisfiable;
        // Suffix form: for size 1000, `-300` gives 700-999, and `-5000` is cut to the whole file,
        // 0-999.
        const std::uint64_t length = std::min(*suffix_length, size);
        return {RangeDecision::Kind::partial, {size - length, size - 1}};
    }
    const auto first = parse_position(first_text);
    if (!first) return whole;
    std::uint64_t last = NO_LIMIT;
    if (!last_text.empty()) {
        const auto parsed = parse_position(last_text);
        // A reversed range counts as malformed, not unsatisfiable: `2000-1000` on a 1000-byte file
        // gives `whole`, because this test runs before the start is compared with the size.
        if (!parsed || *parsed < *first) return whole;
        last = *parsed;
    }
    if (*first >= size) return unsatisfiable;
    // An open end leaves `last` at the maximum, so `500-` on 1000 bytes becomes 500-999.
    return {RangeDecision::Kind::partial, {*first, std::min(last, size - 1)}};
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

std::string unsatisfiable_content_range(std::uint64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace tc::http
