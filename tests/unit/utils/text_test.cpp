#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace tc {
namespace {

TEST(TrimWhitespace, RemovesBlanksTabsAndLineEndsAtBothEndsOnly) {
    EXPECT_EQ(trim_whitespace(" \t\r\n a b \n\r\t "), "a b");
    EXPECT_EQ(trim_whitespace("\f\vx\v\f"), "x");
    EXPECT_EQ(trim_whitespace(" \t\r\n"), "");
    EXPECT_EQ(trim_whitespace(""), "");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII white space
    std::string_view inner = "  view  ";
    EXPECT_EQ(trim_whitespace_view(inner).data(), inner.data() + 2);
}

TEST(AsciiCase, LowersAndComparesAsciiLettersOnly) {
    EXPECT_EQ(to_lower_ascii("Content-TYPE: Ä"), "content-type: Ä");
    EXPECT_TRUE(iequals_ascii("Bearer", "bEARER"));
    EXPECT_FALSE(iequals_ascii("Bearer", "Bearer "));
    EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ outside ASCII
    EXPECT_FALSE(iequals_ascii("[", "{"));               // no bit tricks across punctuation
    EXPECT_TRUE(starts_with_ignoring_case("Bytes=0-1", "bytes="));
    EXPECT_FALSE(starts_with_ignoring_case("byt", "bytes="));
}

TEST(ClipForLog, KeepsShortTextAndCutsLongTextAtACharacterBoundary) {
    EXPECT_EQ(clip_for_log("short", 5), "short");
    EXPECT_EQ(clip_for_log(std::string(8000, 'h')), std::string(200, 'h') + "...");
    EXPECT_EQ(clip_for_log("ab\xC3\xA9" "cd", 3), "ab...");  // é would be cut in half
    EXPECT_EQ(clip_for_log("ab\xC3\xA9" "cd", 4), "ab\xC3\xA9...");
}

}  // namespace
}  // namespace tc
