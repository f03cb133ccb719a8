/*
 * Parses parameterized header values and decodes extended parameter values.
 * parse_parameterized_value drives Scanner over the text: the leading value runs to the first `;`.
 * Each parameter is then a token name, `=`, and either a quoted string read by quoted_rest or bare
 * text up to the next `;`. decode_extended_value splits `charset'language'text`, percent-decodes
 * the text with hex_value, then either checks it as UTF-8 or widens ISO-8859-1 bytes to UTF-8.
 */
#include "http/header_parameters.hpp"

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace tc::http {

namespace {

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
    }
    bool take(char c) {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }
    std::string_view token() {
        std::size_t start = pos_;
        while (!at_end() && is_token_char(peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // After the opening quote; a backslash takes the next character literally.
    std::optional<std::string> quoted_rest() {
        std::string out;
        while (!at_end()) {
            char c = text_[pos_++];
            // An unescaped quote closes the string, so `a\"b"` yields a"b; text ending before the
            // quote, or right after a backslash, gives nothing.
            if (c == '"') return out;
            if (c == '\\') {
                if (at_end()) return std::nullopt;
                c = text_[pos_++];
            }
            out += c;
        }
        return std::nullopt;
    }
    // Up to the next ";" (trailing blanks dropped).
    std::string_view until_semicolon() {
        std::size_t start = pos_;
        while (!at_end() && peek() != ';') ++pos_;
        return trim_whitespace_view(text_.substr(start, pos_ - start));
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = to_lower_ascii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_valid_utf8(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = utf8::decode(data + i, text.size() - i);
        if (!decoded.valid) return false;
        i += decoded.length;
    }
    return true;
}

}  // namespace

const std::string* ParameterizedValue::parameter(std::string_view name) const {
    for (const auto& [key, value] : parameters) {
        // Exact comparison against names the parser already lower-cased, so a mixed-case argument
        // never matches.
        if (key == name) return &value;
    }
    return nullptr;
}

std::optional<ParameterizedValue> parse_parameterized_value(std::string_view header_value) {
    Scanner scan(header_value);
    ParameterizedValue result;
    scan.skip_blanks();
    result.value = std::string(scan.until_semicolon());
    while (!scan.at_end()) {
        // Inside the loop the scanner always sits on a `;`, left there by until_semicolon or by
        // the check after a quoted value.
        scan.take(';');
        scan.skip_blanks();
        if (scan.at_end()) break;  // a trailing ";"
        std::string name = to_lower_ascii(scan.token());
        scan.skip_blanks();
        // The name stops at the first non-token character, so `a b=c` fails here because `b` is
        // not `=`.
        if (name.empty() || !scan.take('=')) return std::nullopt;
        scan.skip_blanks();
        std::string value;
        if (scan.take('"')) {
            auto quoted = scan.quoted_rest();
            if (!quoted) return std::nullopt;
            value = std::move(*quoted);
            scan.skip_blanks();
            // Text after the closing quote, other than blanks before the next `;`, makes the whole
            // value invalid.
            if (!scan.at_end() && scan.peek() != ';') return std::nullopt;
        } else {
            value = std::string(scan.until_semicolon());
        }
        // Duplicate names are all kept in order; parameter() returns the first.
        result.parameters.emplace_back(std::move(name), std::move(value));
    }
    return result;
}

std::optional<std::string> decode_extended_value(std::string_view text) {
    std::size_t first_quote = text.find('\'');
    if (first_quote == std::string_view::npos) return std::nullopt;
    std::size_t second_quote = text.find('\'', first_quote + 1);
    if (second_quote == std::string_view::npos) return std::nullopt;
    // The language tag between the two quotes is skipped; only the charset before the first quote
    // is checked.
    std::string_view charset = text.substr(0, first_quote);
    bool latin1 = iequals_ascii(charset, "ISO-8859-1");
    if (!latin1 && !iequals_ascii(charset, "UTF-8")) return std::nullopt;

    std::string bytes;
    std::string_view encoded = text.substr(second_quote + 1);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c != '%') {
            bytes += c;
            continue;
        }
        // A `%` needs two characters after it, so a trailing `%4` fails.
        if (i + 2 >= encoded.size()) return std::nullopt;
        int high = hex_value(encoded[i + 1]);
        int low = hex_value(encoded[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Other characters pass through unchanged; `%e9` gives the byte 0xE9 because hex_value
        // accepts both cases.
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!latin1) {
        if (!is_valid_utf8(bytes)) return std::nullopt;
        return bytes;
    }
    std::string utf8_text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8_text += static_cast<char>(c);
        } else {
            // Each Latin-1 byte at or above 0x80 becomes two bytes: 0xE9 gives 0xC3 (0xC0 | 3) and
            // 0xA9 (0x80 | 0x29).
            utf8_text += static_cast<char>(0xC0 | (c >> 6));
            utf8_text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8_text;
}

}  // namespace tc::http
