#pragma once
// Reading the tokens of an expression: blanks, string literals, integers, numbers and names.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/jsonpath/jsonpath.hpp"

namespace tc::jsonpath::detail {

// Integers must be exact in double precision: -(2^53-1) .. 2^53-1.
inline constexpr std::int64_t MAX_EXACT_INTEGER = (std::int64_t{1} << 53) - 1;

class Cursor {
public:
    // The text must be valid UTF-8 (see check_utf8).
    explicit Cursor(std::string_view text) : text_(text) {}

    std::size_t position() const { return pos_; }
    void reset(std::size_t position) { pos_ = position; }
    bool at_end() const { return pos_ >= text_.size(); }
    // The byte `ahead` places further on, or '\0' past the end.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool accept(char c);
    bool accept(std::string_view word);
    void expect(char c, std::string_view what);

    [[noreturn]] void fail(std::string reason) const { fail_at(pos_, std::move(reason)); }
    [[noreturn]] static void fail_at(std::size_t position, std::string reason);

    // Blank = space, tab, line feed, carriage return.
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_blanks();

    // At a quote: the decoded contents of a single- or double-quoted string.
    std::string string_literal();
    // An index or slice bound: 0, or an optional '-' and digits without a leading zero.
    std::int64_t integer();
    // A number literal of a filter: an integer or "-0", an optional fraction and exponent.
    Json number();
    // Whether a member name may start here (letter, '_' or any non-ASCII character).
    bool at_name_start() const;
    std::string member_name();
    // A lower-case function name ([a-z][a-z0-9_]*); empty when none starts here.
    std::string_view lowercase_word() const;

private:
    unsigned hex_digits4();
    char32_t escape_sequence(char quote);

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Throws ParseError at the first byte that is not valid UTF-8.
void check_utf8(std::string_view text);

}  // namespace tc::jsonpath::detail
