/*
 * Checks tc::json_io::dump. Numbers are written in the shortest form that reads back to the same
 * double. They are fixed with at least one decimal place when the decimal exponent lies from -4 to
 * 15, and otherwise scientific with a signed exponent of at least two digits; non-finite values
 * become null. Whole documents are dumped with a chosen indent (2 by default, -1 for compact),
 * keys in first-seen order, and UTF-8 either passed through or escaped as ASCII. Invalid UTF-8 is
 * replaced, and very deep nesting is handled without exhausting the stack.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "utils/json_io.hpp"

namespace tc::json_io {
namespace {

// Dumps a lone number with the default arguments.
std::string dump_number(double value) { return dump(Json(value)); }

TEST(JsonDumpFloat, MatchesTheShortestReprLayout) {
    struct Case {
        double value;
        const char* text;
    };
    // 9999999999999998.0 has exponent 15 and stays fixed, while 1e16 switches to 1e+16. Likewise
    // 0.0001 stays fixed and 1e-05 does not, and -0.0 keeps its sign.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {-7e-10, "-7e-10"},
        {1.5e-07, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1234567890123456.8, "1234567890123456.8"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {1e22, "1e+22"},
        {2.5e+100, "2.5e+100"},
        {830445.1924, "830445.1924"},
        {123456789012345.67, "123456789012345.67"},
        {12345678.9, "12345678.9"},
        {0.30000000000000004, "0.30000000000000004"},
        {100.0, "100.0"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_number(c.value), c.text) << c.text;
    }
}

TEST(JsonDumpFloat, NonFiniteValuesBecomeNull) {
    EXPECT_EQ(dump_number(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(dump_number(-std::numeric_limits<double>::infinity()), "null");
}

// The significant digits of our text (sign, point, exponent and padding zeros removed).
std::string significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e'))) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // std::min covers an all-zero string, where find_first_not_of returns npos: 0.0 gives 00 and
    // then nothing. Similarly 0.00012345 becomes 12345 and 1000.0 becomes 1.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

void expect_round_trip(double value) {
    const std::string text = dump_number(value);
    const double back = std::strtod(text.c_str(), nullptr);
    // Bytes are compared rather than values so that -0.0 and 0.0 count as different.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;

    char shortest[64];
    // to_chars without a precision gives the shortest round-tripping digits, so matching them
    // shows our text is no longer than needed.
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    ASSERT_EQ(significant_digits(text), significant_digits(std::string(shortest, end))) << text;

    const int exponent = value == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(value))));
    const bool fixed = text.find('e') == std::string::npos;
    // log10 may be off by one at exact powers of ten; only assert away from the borders.
    if (exponent > -4 && exponent < 15) {
        ASSERT_TRUE(fixed) << text;
    }
    // These margins are wider than the real bounds of -4 and 15, so an off-by-one exponent cannot
    // fail a correct result.
    if (exponent < -6 || exponent > 17) {
        ASSERT_FALSE(fixed) << text;
    }
    if (fixed) {
        // Fixed notation always carries a point, as in 100.0.
        ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
}

TEST(JsonDumpFloat, RandomValuesRoundTripInTheShortestForm) {
    // A fixed seed makes any failing value reproducible.
    std::mt19937_64 random(20250301);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Random bit patterns reach subnormals and extreme exponents. NaN and infinity are skipped
        // because they dump as null.
        if (!std::isfinite(value)) continue;
        expect_round_trip(value);
    }
    // Values that look like what people type: a few digits at a moderate scale.
    std::uniform_int_distribution<long long> mantissa(1, 99999999);
    std::uniform_int_distribution<int> scale(-12, 22);
    for (int i = 0; i < 200000; ++i) {
        // Up to eight digits scaled by 10^-12 to 10^22 fall on both sides of the switch between
        // fixed and scientific form.
        expect_round_trip(static_cast<double>(mantissa(random)) * std::pow(10.0, scale(random)));
    }
}

// Input with duplicate keys, escapes, every kind of value and nesting.
constexpr const char* DOCUMENT = R"({"alpha": "first", "gateway": {"port": 18789, "bind": "loopback",
 "auth": {"mode": "token", "token": "abc\"def\\/"}},
 "agents": {"defaults": {"model": {"primary": "vorqa/Kimi-K2.5", "fallbacks": []}, "models": {},
 "temperature": 0.7, "maxTokens": 1e16, "ratio": 1e-05}},
 "zeta": [1, -2, 18446744073709551615, -9223372036854775808, 2.50, 1E3, true, false, null,
 [[]], [{}], {"x": [1, {"y": null}]}],
 "text": "Grüße — 日本 😀 tab\t nl\n ctl\u0001 del\u007f \u2028",
 "alpha": "last wins, first place"})";

// This is the start shared by the indented outputs. The repeated alpha keeps its first position
// but takes the last value, 2.50 becomes 2.5 and 1E3 becomes 1000.0. The 64-bit limit integers
// stay exact integers, and empty containers stay on one line.
constexpr const char* PRETTY_HEAD = R"({
  "alpha": "last wins, first place",
  "gateway": {
    "port": 18789,
    "bind": "loopback",
    "auth": {
      "mode": "token",
      "token": "abc\"def\\/"
    }
  },
  "agents": {
    "defaults": {
      "model": {
        "primary": "vorqa/Kimi-K2.5",
        "fallbacks": []
      },
      "models": {},
      "temperature": 0.7,
      "maxTokens": 1e+16,
      "ratio": 1e-05
    }
  },
  "zeta": [
    1,
    -2,
    18446744073709551615,
    -9223372036854775808,
    2.5,
    1000.0,
    true,
    false,
    null,
    [
      []
    ],
    [
      {}
    ],
    {
      "x": [
        1,
        {
          "y": null
        }
      ]
    }
  ],
)";

TEST(JsonDump, IndentedLayoutKeepsOrderAndUtf8) {
    const std::string expected = std::string(PRETTY_HEAD) +
                                 "  \"text\": \"Grüße — 日本 😀 tab\\t nl\\n ctl\\u0001 del\x7f \u2028\"\n}";
    EXPECT_EQ(dump(parse(DOCUMENT)), expected);
}

TEST(JsonDump, EnsureAsciiEscapesInLowerCaseWithSurrogatePairs) {
    const std::string expected =
        std::string(PRETTY_HEAD) +
        R"(  "text": "Gr\u00fc\u00dfe \u2014 \u65e5\u672c \ud83d\ude00 tab\t nl\n ctl\u0001 del\u007f \u2028")" + "\n}";
    EXPECT_EQ(dump(parse(DOCUMENT), 2, true), expected);
}

TEST(JsonDump, CompactForm) {
    const std::string expected =
        R"({"alpha":"last wins, first place","gateway":{"port":18789,"bind":"loopback","auth":{"mode":"token",)"
        R"("token":"abc\"def\\/"}},"agents":{"defaults":{"model":{"primary":"vorqa/Kimi-K2.5","fallbacks":[]},)"
        R"("models":{},"temperature":0.7,"maxTokens":1e+16,"ratio":1e-05}},"zeta":[1,-2,18446744073709551615,)"
        R"(-9223372036854775808,2.5,1000.0,true,false,null,[[]],[{}],{"x":[1,{"y":null}]}],)"
        "\"text\":\"Grüße — 日本 😀 tab\\t nl\\n ctl\\u0001 del\x7f \u2028\"}";
    // Indent -1 drops all newlines and the spaces after colons and commas.
    EXPECT_EQ(dump(parse(DOCUMENT), -1), expected);
}

TEST(JsonDump, OtherIndentWidths) {
    const Json value = parse(R"({"a": [1, {}], "b": {"c": "d"}})");
    // Indent 0 still breaks lines but adds no indentation, and empty containers stay as {} and [].
    EXPECT_EQ(dump(value, 0), "{\n\"a\": [\n1,\n{}\n],\n\"b\": {\n\"c\": \"d\"\n}\n}");
    EXPECT_EQ(dump(value, 4), "{\n    \"a\": [\n        1,\n        {}\n    ],\n    \"b\": {\n        \"c\": \"d\"\n    }\n}");
    EXPECT_EQ(dump(Json::object()), "{}");
    EXPECT_EQ(dump(Json::array(), -1), "[]");
    EXPECT_EQ(dump(Json("x")), "\"x\"");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
    Json value = Json::object();
    // \xff and the truncated \xe2\x82 each become one U+FFFD. The encoded surrogate \xed\xa0\x80
    // becomes three, one per byte.
    value["k\xff"] = "a\xe2\x82" "b\xed\xa0\x80";  // truncated sequence, encoded surrogate
    EXPECT_EQ(dump(value, -1), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    EXPECT_EQ(dump(value, -1, true), R"({"k\ufffd":"a\ufffdb\ufffd\ufffd\ufffd"})");
}

TEST(JsonDump, DeepValuesBuiltInCodeDoNotExhaustTheStack) {
    constexpr int levels = 200000;
    Json root = Json::array();
    Json* innermost = &root;
    for (int i = 0; i < levels; ++i) {
        innermost->push_back(Json::array());
        // Only the innermost array grows, so the pointer into its parent stays valid.
        innermost = &innermost->back();
    }
    const std::string text = dump(root, -1);
    // 200001 arrays give as many [ and ] each, so the text must be exactly 400002 characters.
    ASSERT_EQ(text.size(), 2u * (levels + 1));
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_EQ(text.substr(text.size() - 3), "]]]");
}

}  // namespace
}  // namespace tc::json_io
