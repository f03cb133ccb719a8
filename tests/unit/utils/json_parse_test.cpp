/*
 * Tests parse with its nesting limit, its error messages and its value building. Errors must be
 * JsonParseError with "invalid JSON" and a line and column, and must never quote the damaged
 * string. Invalid UTF-8 and a leading byte-order mark are refused. Duplicate keys keep their first
 * position with the last value, also in objects large enough to use a member index. Numbers keep
 * their unsigned, signed or floating kind. The helpers build nested input of a given depth and
 * capture the message of a failed parse.
 */
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/json_io.hpp"

namespace tc::json_io {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Worked case: nested_arrays(2) gives "[[]]", two levels of nesting.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Every level is an object whose only member "a" holds the next level, and the innermost holds 1;
// nested_objects(2) gives {"a":{"a":1}}.
std::string nested_objects(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

// Returns the message of the JsonParseError. If the text was accepted, it records a test failure
// and returns an empty string, so the HasSubstr checks that follow fail too.
std::string parse_error_message(std::string_view text) {
    try {
        parse(text);
    } catch (const JsonParseError& error) {
        return error.what();
    }
    ADD_FAILURE() << "accepted: " << text;
    return {};
}

TEST(JsonParseDepth, AcceptsUpToTheLimitAndRefusesBeyond) {
    EXPECT_NO_THROW(parse(nested_arrays(511)));
    EXPECT_NO_THROW(parse(nested_arrays(512)));
    // Exactly 512 levels pass for objects as well as arrays: the limit counts containers, whatever
    // their kind.
    EXPECT_NO_THROW(parse(nested_objects(512)));
    EXPECT_THAT(parse_error_message(nested_arrays(513)), HasSubstr("nesting deeper than 512"));
    EXPECT_THAT(parse_error_message(nested_objects(513)), HasSubstr("nesting deeper than 512"));
    // One array, one object and 512 inner arrays make 514 levels, so mixed nesting is counted
    // across kinds.
    EXPECT_THAT(parse_error_message("[{\"a\": " + nested_arrays(512) + "}]"), HasSubstr("nesting deeper than 512"));
}

TEST(JsonParseDepth, HugeNestingIsRefusedWithoutCrashing) {
    EXPECT_THROW(parse(nested_arrays(100000)), JsonParseError);
    // A million opening brackets with no closing ones must end in JsonParseError at the limit
    // rather than running the stack out.
    EXPECT_THROW(parse(std::string(1000000, '[')), JsonParseError);
}

TEST(JsonParseDepth, LimitCanBeChosen) {
    // The second argument replaces 512: with a limit of 3, three levels pass and four are refused.
    EXPECT_NO_THROW(parse(nested_arrays(3), 3));
    EXPECT_THROW(parse(nested_arrays(4), 3), JsonParseError);
}

TEST(JsonParse, RefusesInvalidTextWithAReadableMessage) {
    // The cases cover empty and blank input, unclosed or trailing commas, missing colons, cut
    // literals, trailing content, NaN, single quotes, comments, leading zeros and a raw tab inside
    // a string.
    const char* invalid[] = {"", "   ", "{", "[1,]", "{\"a\" 1}", "tru", "1 2", "{\"a\":1}x", "NaN",
                             "'x'", "/* note */ 1", "{\"a\":01}", "\"tab\tinside\""};
    for (const char* text : invalid) {
        const std::string message = parse_error_message(text);
        EXPECT_THAT(message, HasSubstr("invalid JSON")) << text;
        EXPECT_THAT(message, HasSubstr("line 1, column")) << text;
        EXPECT_THAT(message, Not(HasSubstr("json.exception"))) << text;
    }
    EXPECT_THAT(parse_error_message("{\"a\":\n  }"), HasSubstr("line 2, column 3"));
    EXPECT_THAT(parse_error_message("{\"a\" 1}"), HasSubstr("expected ':'"));
}

TEST(JsonParse, RefusesInvalidUtf8) {
    EXPECT_THROW(parse("\"a\xff\""), JsonParseError);
    EXPECT_THROW(parse("{\"k\xc3\":1}"), JsonParseError);
    EXPECT_THROW(parse("\"\xed\xa0\x80\""), JsonParseError);  // encoded surrogate
    EXPECT_THROW(parse("\"\\ud800\""), JsonParseError);       // lone escaped surrogate
    EXPECT_EQ(parse("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, RefusesAByteOrderMark) {
    EXPECT_THAT(parse_error_message("\xEF\xBB\xBF{}"), HasSubstr("byte-order mark"));
}

// A damaged file's message must not quote the string being read: it may be a key.
TEST(JsonParse, MessageDoesNotQuoteTheBrokenString) {
    // The string holds a raw control byte, which makes it invalid; the message must give the
    // position and nothing of the string's text.
    const std::string message = parse_error_message("{\"apiKey\": \"sk-live-0123456789\x01\"}");
    EXPECT_THAT(message, HasSubstr("line 1, column"));
    EXPECT_THAT(message, Not(HasSubstr("sk-live")));
}

TEST(JsonParse, DuplicateKeysKeepTheLastValueAtTheFirstPlace) {
    const Json value = parse(R"({"a": 1, "b": 2, "a": 3})");
    // Size 2 shows the repeated "a" did not become a third member; the first key is still "a"
    // while its value is the later 3.
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value.begin().key(), "a");
    EXPECT_EQ(value["a"], 3);
}

// Past the size where members are found through an index, repeats still land on their
// first place, and a wide object is built without a search per member (this one took
// minutes when every key was looked up by walking the members).
TEST(JsonParse, WideObjectsKeepOrderAndRepeats) {
    std::string text = "{";
    constexpr int MEMBERS = 200000;
    for (int i = 0; i < MEMBERS; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // k7 and k199999 repeat after all 200000 members, so each must replace its value in place. The
    // inner object repeats k1, whose final value must be 3.
    text += R"("k7": "again", "k199999": {"inner": [1, {"k1": 2, "k1": 3}]}})";
    const Json value = parse(text);
    ASSERT_EQ(value.size(), static_cast<std::size_t>(MEMBERS));
    auto it = value.begin();
    EXPECT_EQ(it.key(), "k0");
    std::advance(it, 7);
    EXPECT_EQ(it.key(), "k7");
    EXPECT_EQ(it.value(), "again");
    EXPECT_EQ(std::prev(value.end()).key(), "k199999");
    // The replaced k199999 is compared with a freshly parsed object, which shows the inner repeat
    // collapsed to one k1 holding 3.
    EXPECT_EQ(value["k199999"], Json::parse(R"({"inner": [1, {"k1": 3}]})"));
    EXPECT_EQ(value["k42"], 42);
}

TEST(JsonParse, BuildsEveryKindOfValue) {
    const Json value = parse(R"([null, true, false, -1, 2, 1.5, "t", [], {}, [[{"a": [{}]}]], {"": {"": []}}])");
    EXPECT_EQ(value.dump(), R"([null,true,false,-1,2,1.5,"t",[],{},[[{"a":[{}]}]],{"":{"":[]}}])");
    EXPECT_EQ(parse("7"), 7);
    EXPECT_EQ(parse(R"("only")"), "only");
}

TEST(JsonParse, KeepsNumberKinds) {
    // The first value is the largest uint64 and must stay unsigned. The second is the smallest
    // int64 and stays signed. 1.0 stays floating while 1 stays integer.
    const Json value = parse("[18446744073709551615, -9223372036854775808, 1.0, 1]");
    EXPECT_TRUE(value[0].is_number_unsigned());
    EXPECT_EQ(value[0].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(value[1].is_number_integer());
    EXPECT_TRUE(value[2].is_number_float());
    EXPECT_TRUE(value[3].is_number_integer());
}

}  // namespace
}  // namespace tc::json_io
