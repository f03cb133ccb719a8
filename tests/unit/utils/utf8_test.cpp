/*
 * Tests that utf8::to_valid keeps valid UTF-8, including NUL bytes and characters of two to four
 * bytes, unchanged, and turns each invalid part into one replacement sequence per maximal part.
 * Truncated forms, overlong forms, encoded surrogates, values above the top code point and stray
 * continuation bytes are all covered.
 */
#include <gtest/gtest.h>

#include "utils/utf8.hpp"

namespace tc::utf8 {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalPart) {
    // R holds the three bytes that each invalid part is replaced with, so expected outputs count
    // one R per part.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"Grüße 日本 😀", "Grüße 日本 😀"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82", R},                      // truncated three-byte form
        {"\xE2\x82" "x", R + "x"},
        {"\xF0\x9F\x98", R},                  // truncated four-byte form
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},                  // stray continuation bytes
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(to_valid(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tc::utf8
