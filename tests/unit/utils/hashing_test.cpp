/*
 * Checks sha256_hex against fixed known digests, including an empty and a million-byte input. It
 * also checks that sha256_file_hex gives the same digest as hashing the same bytes in memory, for
 * a multi-megabyte, an empty and a missing file. Further tests check that constant_time_equals
 * compares full lengths and bytes past a NUL, and that random_hex returns lowercase hex of twice
 * the requested byte count without repeating between calls.
 */
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "utils/hashing.hpp"
#include "temp_dir.hpp"

namespace tc {
namespace {

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileLargerThanOneChunk) {
    testing::TempDir dir;
    const std::string content(3 * 1048576 + 7, 'a');  // chunk borders fall inside the data
    std::ofstream(dir / "big", std::ios::binary) << content;
    EXPECT_EQ(sha256_file_hex(dir / "big"), sha256_hex(content));
    std::ofstream(dir / "million", std::ios::binary) << std::string(1000000, 'a');
    EXPECT_EQ(sha256_file_hex(dir / "million"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // A temporary ofstream with nothing written leaves an empty file, whose digest must equal that
    // of the empty string.
    std::ofstream(dir / "empty", std::ios::binary);
    EXPECT_EQ(sha256_file_hex(dir / "empty"), sha256_hex(""));
    // A missing file throws instead of returning a digest.
    EXPECT_THROW(sha256_file_hex(dir / "missing"), std::system_error);
}

TEST(ConstantTimeEquals, ComparesWholeValues) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // Prefixes must compare unequal, so lengths count. The last case differs only after an
    // embedded NUL, so the comparison must use the view's length and not a terminator.
    const Case cases[] = {
        {"", "", true},
        {"token-123", "token-123", true},
        {"token-123", "token-124", false},
        {"token-123", "Token-123", false},
        {"token-123", "token-12", false},
        {"token", "token-123", false},
        {"", "x", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(RandomHex, LengthDigitsAndNoRepeats) {
    const std::string first = random_hex(16);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    // A second 16-byte value must differ; two equal random 128-bit values are vanishingly
    // unlikely.
    EXPECT_NE(random_hex(16), first);
    EXPECT_EQ(random_hex(0), "");
    EXPECT_EQ(random_hex(100).size(), 200u);  // larger than any fixed buffer the callers had
}

}  // namespace
}  // namespace tc
