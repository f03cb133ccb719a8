/*
 * Enforces a result's limits by working out, before each node joins, how many bytes it would add
 * to the result's text, without writing that text. compact_json_size walks a value with an
 * explicit stack and stops once it passes a cap, so measuring a large value costs about as much as
 * the remaining budget. normalized_path_size follows the escaping of append_normalized_name.
 * ResultMeter::admit checks node counts against max_nodes and adds up bytes in bytes_ across calls
 * for one result.
 */
#include "utils/jsonpath/result_meter.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tc::jsonpath::detail {
namespace {

std::uint64_t decimal_digits(std::uint64_t n) {
    // Zero has one digit; 12345 gives 5.
    std::uint64_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// A string as JSON text, without its quotes (non-ASCII kept as UTF-8).
std::uint64_t escaped_string_size(const std::string& text) {
    std::uint64_t size = 0;
    for (const char c : text) {
        switch (c) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': size += 2; break;
            default: size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
        }
    }
    return size;
}

// The shortest round-trip digits, in fixed notation when the decimal exponent is in -4..15
// (with at least one fraction digit), else as d.ddde±XX.
std::uint64_t float_size(double value) {
    char buffer[64];
    // The shortest scientific text gives the significant digits and the decimal exponent; the
    // length of the chosen layout is then worked out from those two numbers.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc()) return 24;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    const bool negative = text.front() == '-';
    const std::string_view mantissa = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    // For example, "1.25" has 3 significant digits and "1" has 1.
    const std::uint64_t digits = mantissa.size() > 1 ? mantissa.size() - 1 : 1;  // without the point
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);  // to_chars always writes the sign
    long magnitude = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), magnitude);
    const long exponent = negative_exponent ? -magnitude : magnitude;
    std::uint64_t size = negative ? 1 : 0;
    // For example, 1.5 ("1.5e+00") gives 1+1+1 = 3, as in "1.5". 100.0 ("1e+02") gives 3+1+1 = 5,
    // as in "100.0". 0.001 ("1e-03") gives 2+2+1 = 5.
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const auto whole = static_cast<std::uint64_t>(exponent) + 1;
            size += whole + 1 + (digits > whole ? digits - whole : 1);
        } else {
            size += 2 + static_cast<std::uint64_t>(-exponent - 1) + digits;
        }
    } else {
        const std::uint64_t exponent_digits = decimal_digits(static_cast<std::uint64_t>(std::labs(exponent)));
        // The exponent has at least two digits, so 1e16 gives 1+0+2+2 = 5 ("1e+16") and 1.5e300
        // gives 2+1+2+3 = 8.
        size += digits + (digits > 1 ? 1 : 0) + 2 + (exponent_digits < 2 ? 2 : exponent_digits);
    }
    return size;
}

}  // namespace

std::uint64_t compact_json_size(const Json& root, std::uint64_t stop_above) {
    std::uint64_t size = 0;
    std::vector<const Json*> pending{&root};
    // The cap is checked only between values, so the total may pass stop_above by what one value
    // adds on its own, such as one long string.
    while (!pending.empty() && size <= stop_above) {
        const Json& value = *pending.back();
        pending.pop_back();
        switch (value.type()) {
            case Json::value_t::object:
                // Braces plus one comma between members; each member adds its quoted name and a
                // colon. For example, {"a":1} gives 2 + (3+1) + 1 = 7.
                size += 2 + (value.empty() ? 0 : value.size() - 1);
                for (const auto& [name, child] : value.get_ref<const Json::object_t&>()) {
                    size += 3 + escaped_string_size(name);  // quotes and colon
                    pending.push_back(&child);
                }
                break;
            case Json::value_t::array:
                // For example, [1,2] gives 2 + 1 + 1 + 1 = 5.
                size += 2 + (value.empty() ? 0 : value.size() - 1);
                for (const Json& child : value) pending.push_back(&child);
                break;
            case Json::value_t::string:
                size += 2 + escaped_string_size(value.get_ref<const std::string&>());
                break;
            case Json::value_t::boolean:
                size += value.get<bool>() ? 4 : 5;
                break;
            case Json::value_t::number_integer: {
                const auto n = value.get<std::int64_t>();
                // The negation is done in unsigned arithmetic, so INT64_MIN does not overflow; -12
                // gives 3.
                size += n < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(n)) : decimal_digits(static_cast<std::uint64_t>(n));
                break;
            }
            case Json::value_t::number_unsigned:
                size += decimal_digits(value.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                size += float_size(value.get<double>());
                break;
            case Json::value_t::binary:
                size += 2 + 4 * value.get_binary().size();
                break;
            case Json::value_t::null:
            case Json::value_t::discarded:
                size += 4;
                break;
        }
    }
    return size;
}

std::uint64_t normalized_path_size(const PathArena& arena, std::uint32_t step) {
    // Adds up the parts from the leaf to the root. For example, $['ab'][10] gives 1 + (4+2) +
    // (2+2) = 11.
    std::uint64_t size = 1;  // $
    while (step != 0) {
        const PathArena::Step& part = arena.steps[step];
        if (part.name != nullptr) {
            std::uint64_t name = 0;
            for (const char c : *part.name) {
                switch (c) {
                    case '\'': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': name += 2; break;
                    default: name += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
                }
            }
            size += 4 + name;  // ['...']
        } else {
            size += 2 + decimal_digits(part.index);
        }
        step = part.parent;
    }
    return size;
}

void ResultMeter::admit(const Json& value, std::uint32_t step, std::size_t count) {
    // count is the number of nodes already in the result, so at max_nodes the node is refused,
    // truncated_ is set and ResultFull ends the evaluation.
    if (count >= limits_.max_nodes) {
        truncated_ = true;
        throw ResultFull{};
    }
    // When there is no byte limit, nothing is measured.
    if (limits_.max_bytes == std::numeric_limits<std::uint64_t>::max()) return;
    const std::uint64_t remaining = limits_.max_bytes - bytes_;
    // A comma goes before every node except the first. In paths mode, 2 more bytes cover the
    // path's quotes, and in values mode the remaining budget caps the measuring.
    const std::uint64_t separator = count > 0 ? 1 : 0;
    const std::uint64_t size = measure_ == Measure::values
                                   ? separator + compact_json_size(value, remaining)
                                   : separator + 2 + normalized_path_size(*arena_, step);
    // For example, with max_bytes 10 and 8 bytes used, a second node of 2 bytes needs 3, which is
    // more than the 2 remaining, so it throws. bytes_ only grows by sizes that fit, so it never
    // passes max_bytes.
    if (size > remaining) {
        throw ResultTooLarge("result larger than " + std::to_string(limits_.max_bytes) + " bytes");
    }
    bytes_ += size;
}

}  // namespace tc::jsonpath::detail
