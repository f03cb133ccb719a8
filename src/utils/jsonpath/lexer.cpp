/*
 * Reads the tokens of a query through a Cursor that holds a byte position into text it does not
 * own. Each reader starts where the parser has peeked and moves the position past what it
 * consumed. On bad input it throws ParseError with a byte position. String literals decode their
 * escapes to UTF-8, integers are held to ±MAX_EXACT_INTEGER, and number keeps integral literals as
 * int64 when they fit. check_utf8 is meant to run over the whole text first, because member_name
 * takes any byte of 0x80 or above without decoding it.
 */
#include "utils/jsonpath/lexer.hpp"

#include <charconv>
#include <cmath>

#include "utils/jsonpath/utf8.hpp"

namespace tc::jsonpath::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void Cursor::fail_at(std::size_t position, std::string reason) {
    throw ParseError(position, std::move(reason));
}

bool Cursor::accept(char c) {
    // peek returns '\0' past the end, so the at_end test keeps accept('\0') from matching at the
    // end of the text.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
}

bool Cursor::accept(std::string_view word) {
    // substr stops at the end of the text, so a word that runs past the end compares shorter and
    // fails; the position moves only on a full match.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

void Cursor::expect(char c, std::string_view what) {
    if (!accept(c)) {
        fail(at_end() ? "unexpected end, expected " + std::string(what)
                      : "expected " + std::string(what));
    }
}

void Cursor::skip_blanks() {
    while (!at_end() && is_blank(text_[pos_])) ++pos_;
}

// Reads exactly four hex digits, most significant first, in either case. For example, "00e9" gives
// ((0*16+0)*16+14)*16+9 = 233. Past the end, peek gives '\0', which fails.
unsigned Cursor::hex_digits4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = peek();
        unsigned digit = 0;
        if (is_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            fail("expected four hexadecimal digits after \\u");
        }
        value = value * 16 + digit;
        ++pos_;
    }
    return value;
}

// After the backslash.
char32_t Cursor::escape_sequence(char quote) {
    // string_literal has already consumed the backslash, so start is the backslash itself, and
    // every error here points at it.
    const std::size_t start = pos_ - 1;
    const char c = peek();
    ++pos_;
    switch (c) {
        case 'b': return U'\b';
        case 'f': return U'\f';
        case 'n': return U'\n';
        case 'r': return U'\r';
        case 't': return U'\t';
        case '/': return U'/';
        case '\\': return U'\\';
        case 'u': {
            const unsigned unit = hex_digits4();
            // A low surrogate may only follow a high one, so one on its own is rejected.
            if (unit >= 0xDC00 && unit <= 0xDFFF) fail_at(start, "unpaired low surrogate in \\u escape");
            if (unit < 0xD800 || unit > 0xDBFF) return static_cast<char32_t>(unit);
            if (!accept("\\u")) fail_at(start, "high surrogate not followed by a low surrogate");
            const unsigned low = hex_digits4();
            if (low < 0xDC00 || low > 0xDFFF) fail_at(start, "high surrogate not followed by a low surrogate");
            return static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        }
        default:
            // Only the literal's own quote may be escaped, so \" inside single quotes is an
            // invalid escape.
            if (c == quote && c != '\0') return static_cast<char32_t>(c);
            fail_at(start, "invalid escape sequence");
    }
}

// Must be called at a quote. That byte is the terminator, and an unterminated literal is reported
// at the opening quote.
std::string Cursor::string_literal() {
    const std::size_t start = pos_;
    const char quote = peek();
    ++pos_;
    std::string value;
    while (true) {
        if (at_end()) fail_at(start, "unterminated string literal");
        const char c = text_[pos_];
        if (c == quote) {
            ++pos_;
            return value;
        }
        // Raw bytes below 0x20 must be written as escapes; bytes of 0x80 and above are copied as
        // they are.
        if (static_cast<unsigned char>(c) < 0x20) fail("control character in string literal");
        if (c == '\\') {
            ++pos_;
            // The escape is decoded to one code point and appended as UTF-8.
            utf8::append(value, escape_sequence(quote));
        } else {
            value += c;
            ++pos_;
        }
    }
}

// Accepts "0" or an optional '-' followed by digits that do not start with 0. For example, "-0"
// fails as negative zero and "07" fails as a leading zero.
std::int64_t Cursor::integer() {
    const std::size_t start = pos_;
    accept('-');
    if (!is_digit(peek())) fail("expected an integer");
    if (peek() == '0' && (pos_ > start || is_digit(peek(1)))) {
        fail_at(start, pos_ > start ? "negative zero is not an index" : "leading zero in integer");
    }
    while (is_digit(peek())) ++pos_;
    std::int64_t value = 0;
    const auto digits = text_.substr(start, pos_ - start);
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars fails on values beyond int64. The bound check also rejects anything that a double
    // cannot hold exactly, such as 9007199254740992 (2^53).
    if (result.ec != std::errc{} || value > MAX_EXACT_INTEGER || value < -MAX_EXACT_INTEGER) {
        fail_at(start, "integer out of range (magnitude above 2^53-1)");
    }
    return value;
}

Json Cursor::number() {
    const std::size_t start = pos_;
    accept('-');
    if (!is_digit(peek())) fail("expected a number");
    // "0", "0.5" and "-0.5" pass, while "01" and "-01" fail here.
    if (peek() == '0' && is_digit(peek(1))) fail("leading zero in number");
    while (is_digit(peek())) ++pos_;
    bool integral = true;
    if (peek() == '.') {
        ++pos_;
        if (!is_digit(peek())) fail("expected digits after the decimal point");
        while (is_digit(peek())) ++pos_;
        integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!is_digit(peek())) fail("expected digits in the exponent");
        while (is_digit(peek())) ++pos_;
        integral = false;
    }
    const auto digits = text_.substr(start, pos_ - start);
    // Integral literals that overflow int64 fall through to the double parse; "1e2" is not
    // integral and becomes 100.0.
    if (integral) {
        std::int64_t value = 0;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (result.ec == std::errc{}) {
            // "-0" stays a float so that it keeps its sign, as JSON text would.
            if (value == 0 && digits.front() == '-') return Json(-0.0);
            return Json(value);
        }
    }
    double value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Rejects values such as 1e400, which do not fit in a finite double.
    if (result.ec != std::errc{} || !std::isfinite(value)) fail_at(start, "number out of range");
    return Json(value);
}

bool Cursor::at_name_start() const {
    const char c = peek();
    // Any byte of 0x80 or above may start a name; the text is taken as valid UTF-8 and is not
    // decoded here.
    return !at_end() && (is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80);
}

// Does not check the first byte itself, so the caller checks at_name_start first. The name is the
// raw bytes, with no escapes processed.
std::string Cursor::member_name() {
    const std::size_t start = pos_;
    while (!at_end()) {
        const char c = text_[pos_];
        if (is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
            ++pos_;  // the text is valid UTF-8, so continuation bytes follow their lead
        } else {
            break;
        }
    }
    return std::string(text_.substr(start, pos_ - start));
}

// Does not move the cursor; the caller advances by the returned length. For example, at "ab1_(" it
// returns "ab1_".
std::string_view Cursor::lowercase_word() const {
    std::size_t end = pos_;
    if (end >= text_.size() || text_[end] < 'a' || text_[end] > 'z') return {};
    while (end < text_.size() && ((text_[end] >= 'a' && text_[end] <= 'z') || is_digit(text_[end]) || text_[end] == '_')) {
        ++end;
    }
    return text_.substr(pos_, end - pos_);
}

void check_utf8(std::string_view text) {
    // utf8::decode advances pos itself, and the error is reported at the first byte of the bad
    // sequence.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (utf8::decode(text, pos) == utf8::kInvalid) Cursor::fail_at(start, "invalid UTF-8");
    }
}

}  // namespace tc::jsonpath::detail
