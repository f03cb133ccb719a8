// The replay ring of a kept shell: bounded, oldest output dropped first, never a character cut.
#include <gtest/gtest.h>

#include <string>

#include "services/terminal/output_ring.hpp"

namespace tc::terminal {
namespace {

// One table row: a ring of `capacity` bytes receives each text in `appends` in order, and `kept`
// is the exact text contents() must return afterwards.
struct RingCase {
    std::string name;
    std::size_t capacity;
    std::vector<std::string> appends;
    std::string kept;
};

class OutputRingTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(OutputRingTest, KeepsTheLatestWholeCharacters) {
    const RingCase& c = GetParam();
    OutputRing ring(c.capacity);
    for (const auto& text : c.appends) ring.append(text);
    EXPECT_EQ(ring.contents(), c.kept);
    // The byte size must stay within the capacity after every sequence in the table, including the
    // ones that drop a whole leading character.
    EXPECT_LE(ring.size(), c.capacity);
}

// "é" is 2 bytes, "€" 3, "😀" 4.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputRingTest,
    ::testing::Values(RingCase{"empty", 8, {}, ""}, RingCase{"fits", 8, {"abc", "def"}, "abcdef"},
                      RingCase{"oldest_dropped", 8, {"abcdef", "ghij"}, "cdefghij"},
                      RingCase{"wraps_many_times", 5, {"12", "34", "56", "78", "9"}, "56789"},
                      RingCase{"cut_character_dropped_whole", 8, {"a\xE2\x82\xAC" "bcd", "efg"}, "bcdefg"},
                      RingCase{"four_byte_character_at_the_edge", 6, {"\xF0\x9F\x98\x80xy", "z"}, "xyz"},
                      RingCase{"chunk_larger_than_the_ring", 4, {"ab", "c\xC3\xA9" "defg"}, "defg"},
                      RingCase{"chunk_larger_starting_mid_character", 4, {"xyz\xE2\x82\xAC" "a"}, "\xE2\x82\xAC" "a"}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return info.param.name; });

TEST(OutputRing, StaysWithinItsCapacityUnderAStream) {
    OutputRing ring(1000);
    std::string last;
    // Each line is about 14 bytes and holds one two-byte character, so over 5000 appends the ring
    // is trimmed many times, often with a character straddling the front.
    for (int i = 0; i < 5000; ++i) {
        last = "line \xC3\xA9 " + std::to_string(i) + "\r\n";
        ring.append(last);
    }
    const std::string kept = ring.contents();
    EXPECT_LE(kept.size(), 1000u);
    // The lower bound allows less loss than one whole line, so trimming has to happen inside an
    // append rather than by dropping whole appends.
    EXPECT_GE(kept.size(), 990u);
    // The newest append must always survive whole at the end.
    EXPECT_EQ(kept.substr(kept.size() - last.size()), last);
    // The first kept byte must not be a continuation byte (10xxxxxx), so the front never starts
    // mid-character.
    EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80);
}

}  // namespace
}  // namespace tc::terminal
