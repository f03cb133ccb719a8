// The shell's output as text: characters split between reads, bytes that are not UTF-8,
// and the cut into chunks of at most 4096 characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/terminal/output_decoder.hpp"

namespace tc::terminal {
namespace {

const std::string REPLACEMENT = "\xEF\xBF\xBD";

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct DecodeCase {
    std::string name;
    std::vector<std::string> reads;   // what each read of the terminal returned
    std::string text;                 // all chunks joined, after the end of output
    std::vector<std::size_t> chunk_chars;  // characters of each chunk, in order
};

class OutputDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(OutputDecoderTest, DecodesAcrossReads) {
    const DecodeCase& c = GetParam();
    OutputDecoder decoder;
    std::vector<std::string> chunks;
    for (const auto& read : c.reads) decoder.feed(read, chunks);
    decoder.finish(chunks);
    std::string joined;
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(count_code_points(chunk), MAX_CHUNK_CHARS);
        joined += chunk;
        sizes.push_back(count_code_points(chunk));
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(sizes, c.chunk_chars);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputDecoderTest,
    ::testing::Values(
        DecodeCase{"ascii", {"hello\r\n"}, "hello\r\n", {7}},
        DecodeCase{"two_byte_split", {"caf\xC3", "\xA9!"}, "caf\xC3\xA9!", {3, 2}},
        DecodeCase{"three_byte_split_in_three", {"\xE2", "\x82", "\xAC"}, "\xE2\x82\xAC", {1}},
        DecodeCase{"four_byte_split", {"a\xF0\x9F", "\x98\x80z"}, "a\xF0\x9F\x98\x80z", {1, 2}},
        DecodeCase{"invalid_lead_bytes", {"a\xFF\xFE" "b"}, "a" + REPLACEMENT + REPLACEMENT + "b", {4}},
        DecodeCase{"overlong_form", {"\xC0\xAF"}, REPLACEMENT + REPLACEMENT, {2}},
        DecodeCase{"lone_continuation", {"\x80x"}, REPLACEMENT + "x", {2}},
        DecodeCase{"surrogate", {"\xED\xA0\x80"}, REPLACEMENT + REPLACEMENT + REPLACEMENT, {3}},
        DecodeCase{"cut_sequence_then_ascii", {"\xE2\x82", "A"}, REPLACEMENT + "A", {2}},
        DecodeCase{"truncated_at_end_of_output", {"ok\xF0\x9F\x98"}, "ok" + REPLACEMENT, {2, 1}},
        DecodeCase{"cut_at_4096", {std::string(5000, 'a')}, std::string(5000, 'a'), {4096, 904}},
        DecodeCase{"cut_at_4096_multibyte", {repeat("\xC3\xA9", 4100)}, repeat("\xC3\xA9", 4100), {4096, 4}},
        // An ASCII run taken whole must still stop where the chunk is full.
        DecodeCase{"cut_at_4096_mixed",
                   {repeat("\xC3\xA9", 4000) + std::string(200, 'a')},
                   repeat("\xC3\xA9", 4000) + std::string(200, 'a'),
                   {4096, 104}},
        // Held bytes that turn out invalid add a character: the chunk still stops at 4096.
        DecodeCase{"carry_becomes_replacement",
                   {"\xE2\x82", std::string(4095, 'b')},
                   REPLACEMENT + std::string(4095, 'b'),
                   {4096}},
        DecodeCase{"carry_and_full_read",
                   {"\xE2\x82", std::string(4096, 'b')},
                   REPLACEMENT + std::string(4096, 'b'),
                   {4096, 1}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(OutputDecoder, HoldsOnlyAnUnfinishedCharacter) {
    OutputDecoder decoder;
    std::vector<std::string> chunks;
    decoder.feed("x\xF0\x9F\x98", chunks);
    EXPECT_EQ(decoder.held_bytes(), 3u);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], "x");
    decoder.feed("\x80", chunks);
    EXPECT_EQ(decoder.held_bytes(), 0u);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1], "\xF0\x9F\x98\x80");
    decoder.finish(chunks);
    EXPECT_EQ(chunks.size(), 2u);  // nothing held: nothing added
}

TEST(OutputDecoder, CountsCharactersNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("\xC3\xA9t\xC3\xA9"), 3u);
    EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80"), 1u);
}

}  // namespace
}  // namespace tc::terminal
