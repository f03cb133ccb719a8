// JSON writer producing the byte layout of the gateway's existing files: shortest
// round-trip floats (1.0, 1e-05, 1e+16), "key": value with a fixed indent, escapes in
// lower-case hex. Iterative, so values built in code may nest to any depth.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json_io.hpp"
#include "utf8.hpp"

namespace tc::json_io {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Printable ASCII that a JSON string holds as it is.
constexpr std::array<bool, 256> PLAIN_ASCII = [] {
    // True for bytes 0x20 to 0x7E except quote and backslash; control bytes, DEL and every byte
    // from 0x80 stay false and take the slow path.
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x7F; ++byte) plain[byte] = byte != '"' && byte != '\\';
    return plain;
}();

void append_u_escape(std::string& out, unsigned value) {
    const char text[6] = {'\\', 'u', HEX_DIGITS[(value >> 12) & 0xF], HEX_DIGITS[(value >> 8) & 0xF],
                          HEX_DIGITS[(value >> 4) & 0xF], HEX_DIGITS[value & 0xF]};
    out.append(text, sizeof text);
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out.push_back('"');
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < size) {
        while (i < size && PLAIN_ASCII[data[i]]) ++i;  // long plain runs are the common case
        if (i == size) break;
        const unsigned char byte = data[i];
        utf8::Decoded decoded;
        if (byte >= 0x80) {
            // decode looks from the current byte to the end of the text; decoded.length is how far
            // i moves past the sequence, whether valid or not.
            decoded = utf8::decode(data + i, size - i);
            if (decoded.valid && !ensure_ascii) {
                i += decoded.length;
                continue;
            }
        } else if (byte == 0x7F && !ensure_ascii) {
            ++i;
            continue;
        }

        // Flush the plain run pending before this byte's escape.
        out.append(text.substr(run_start, i - run_start));
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (byte < 0x80) {
                    append_u_escape(out, byte);
                } else if (!decoded.valid) {
                    // Bytes that are not UTF-8 become U+FFFD rather than failing the response.
                    if (ensure_ascii) {
                        append_u_escape(out, 0xFFFD);
                    } else {
                        out.append("\xEF\xBF\xBD");
                    }
                    i += decoded.length;
                    run_start = i;
                    continue;
                } else if (decoded.code_point >= 0x10000) {
                    const unsigned offset = decoded.code_point - 0x10000;
                    append_u_escape(out, 0xD800 + (offset >> 10));
                    append_u_escape(out, 0xDC00 + (offset & 0x3FF));
                } else {
                    append_u_escape(out, decoded.code_point);
                }
                i += decoded.length;
                run_start = i;
                continue;
        }
        // The short escapes above each consume a single byte.
        ++i;
        run_start = i;
    }
    // Appends the plain run left after the last escape, or the whole text when nothing needed
    // escaping.
    out.append(text.substr(run_start));
    out.push_back('"');
}

// The exponent has at least two digits: 5 gives e+05, -5 gives e-05, 123 gives e+123.
void append_exponent(std::string& out, int exponent) {
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    out.append(digits, end);
}

// Shortest round-trip digits, laid out in fixed notation for decimal exponents -4..15
// (always with a fraction or ".0") and as d.ddde±XX otherwise.
void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");  // not representable in JSON
        return;
    }
    char buffer[64];
    // Scientific to_chars with no precision gives the shortest digits that read back to the same
    // double, as in 1.5e+16 or 1e-05; sign, mantissa and exponent are then pulled apart and laid
    // out again.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const auto e_pos = text.find('e');
    const std::string_view mantissa = text.substr(0, e_pos);
    std::string_view exponent_text = text.substr(e_pos + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);  // to_chars always writes the sign
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    // Outside -4..15 the mantissa from to_chars is kept and only the exponent is rewritten.
    if (exponent < -4 || exponent >= 16) {
        out.append(mantissa);
        append_exponent(out, exponent);
        return;
    }

    // digits gets the significant digits with the point dropped: 1.2345e+02 gives 12345.
    char digits[32];
    std::size_t digit_count = 0;
    for (char c : mantissa) {
        if (c != '.') digits[digit_count++] = c;
    }
    // Exponent -3 with digits 15 gives 0.0015: after "0." there are -exponent - 1 zeros, here two.
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, digit_count);
        return;
    }
    // integer_digits is exponent + 1: 1.2345e+02 gives 123.45, and 1.2e+03 has fewer digits than
    // places, so it is padded to 1200.0.
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digit_count <= integer_digits) {
        out.append(digits, digit_count);
        out.append(integer_digits - digit_count, '0');
        out.append(".0");
    } else {
        out.append(digits, integer_digits);
        out.push_back('.');
        out.append(digits + integer_digits, digit_count - integer_digits);
    }
}

// 24 bytes hold any 64-bit integer with its sign, which takes at most 20 characters.
void append_integer(std::string& out, auto value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// One open container on the explicit stack that replaces recursion.
struct Frame {
    // Pointers into the container being written; they stay valid only while the Json tree is not
    // changed during the write.
    const Json::object_t::value_type* member = nullptr;
    const Json::object_t::value_type* member_end = nullptr;
    const Json* element = nullptr;
    const Json* element_end = nullptr;
    bool is_object = false;
    bool first = true;
};

// Writes a Json tree depth-first with an explicit stack: each non-empty object or array pushes a
// Frame, each loop turn writes one member or element, and an exhausted frame is popped and closed.
// The indentation depth always equals the stack size.
class Writer {
public:
    Writer(std::string& out, int indent, bool ensure_ascii)
        : out_(out), indent_(indent), ensure_ascii_(ensure_ascii) {}

    void write(const Json& root) {
        open_or_write(root);
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            const Json* child = nullptr;
            if (frame.is_object && frame.member != frame.member_end) {
                begin_item(frame);
                append_string(out_, frame.member->first, ensure_ascii_);
                out_.append(indent_ >= 0 ? ": " : ":");
                child = &frame.member->second;
                ++frame.member;
            } else if (!frame.is_object && frame.element != frame.element_end) {
                begin_item(frame);
                child = frame.element;
                ++frame.element;
            }
            if (child != nullptr) {
                open_or_write(*child);  // may push, invalidating `frame`
                continue;
            }
            const char closing = frame.is_object ? '}' : ']';
            // Popping before new_line puts the closing bracket at the parent's indentation.
            stack_.pop_back();
            new_line();
            out_.push_back(closing);
        }
    }

private:
    void begin_item(Frame& frame) {
        // A comma goes before every item except the first.
        if (!frame.first) out_.push_back(',');
        frame.first = false;
        new_line();
    }

    void new_line() {
        // A negative indent gives compact output with no newlines and ":" with no space; indent 0
        // still breaks lines but adds no spaces.
        if (indent_ < 0) return;
        out_.push_back('\n');
        out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
    }

    void open_or_write(const Json& value) {
        switch (value.type()) {
            case Json::value_t::object: {
                const auto& object = value.get_ref<const Json::object_t&>();
                // Empty containers are written whole and never pushed, so "{}" and "[]" have
                // nothing inside.
                if (object.empty()) {
                    out_.append("{}");
                    return;
                }
                out_.push_back('{');
                Frame frame;
                frame.is_object = true;
                frame.member = object.data();
                frame.member_end = object.data() + object.size();
                stack_.push_back(frame);
                return;
            }
            case Json::value_t::array: {
                const auto& array = value.get_ref<const Json::array_t&>();
                if (array.empty()) {
                    out_.append("[]");
                    return;
                }
                out_.push_back('[');
                Frame frame;
                frame.element = array.data();
                frame.element_end = array.data() + array.size();
                stack_.push_back(frame);
                return;
            }
            case Json::value_t::string:
                append_string(out_, value.get_ref<const Json::string_t&>(), ensure_ascii_);
                return;
            case Json::value_t::boolean:
                out_.append(value.get<bool>() ? "true" : "false");
                return;
            case Json::value_t::number_integer:
                append_integer(out_, value.get<Json::number_integer_t>());
                return;
            case Json::value_t::number_unsigned:
                append_integer(out_, value.get<Json::number_unsigned_t>());
                return;
            case Json::value_t::number_float:
                append_double(out_, value.get<double>());
                return;
            case Json::value_t::null:
                out_.append("null");
                return;
            case Json::value_t::binary:
            case Json::value_t::discarded:
                // Never produced by parse(); left to the library's own form.
                out_.append(value.dump(-1, ' ', ensure_ascii_, Json::error_handler_t::replace));
                return;
        }
    }

    std::string& out_;
    int indent_;
    bool ensure_ascii_;
    std::vector<Frame> stack_;
};

}  // namespace

// With indent 2, each nesting level is indented two more spaces; with -1 the whole value is on one
// line.
std::string dump(const Json& value, int indent, bool ensure_ascii) {
    std::string out;
    Writer(out, indent, ensure_ascii).write(value);
    return out;
}

}  // namespace tc::json_io
