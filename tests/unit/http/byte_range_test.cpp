/*
 * Checks decide_byte_range and the Content-Range texts. decide_byte_range maps an optional Range
 * header and a file size to one of three kinds: whole, partial with inclusive first and last
 * offsets, or unsatisfiable. Anything malformed, several ranges, or a unit other than bytes falls
 * back to whole rather than an error. Only a single well-formed range that starts at or after the
 * end of the file, or "-0", is unsatisfiable.
 */
#include "http/byte_range.hpp"

#include <gtest/gtest.h>

namespace tc::http {
namespace {

using Kind = RangeDecision::Kind;

TEST(ByteRange, DecidesBetweenWholePartialAndUnsatisfiable) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first = 0, last = 0;
    };
    // Bounds are inclusive and clamped to size - 1. For "-100" on 1000 bytes that gives 900..999.
    // Numbers too large to hold are clamped the same way rather than refused. A size of 0 always
    // gives whole.
    const Case cases[] = {
        {std::nullopt, 1000, Kind::whole},
        {"bytes=0-99", 1000, Kind::partial, 0, 99},
        {"bytes=100-", 1000, Kind::partial, 100, 999},
        {"bytes=-100", 1000, Kind::partial, 900, 999},
        {"bytes=-5000", 1000, Kind::partial, 0, 999},          // suffix longer than the file
        {"bytes=990-5000", 1000, Kind::partial, 990, 999},     // end cut to the file
        {"bytes=999-999", 1000, Kind::partial, 999, 999},
        {"  Bytes=5-9 ", 1000, Kind::partial, 5, 9},            // unit without regard to case
        {"bytes= 5-9 ,", 1000, Kind::partial, 5, 9},           // empty list elements are ignored
        {"bytes=0-99999999999999999999999", 1000, Kind::partial, 0, 999},
        {"bytes=-99999999999999999999999", 1000, Kind::partial, 0, 999},
        {"bytes=1000-", 1000, Kind::unsatisfiable},
        {"bytes=1000-2000", 1000, Kind::unsatisfiable},
        {"bytes=99999999999999999999999-", 1000, Kind::unsatisfiable},
        {"bytes=-0", 1000, Kind::unsatisfiable},
        {"bytes=0-0,5-9", 1000, Kind::whole},                  // several ranges
        {"items=0-9", 1000, Kind::whole},                      // another unit
        {"bytes=9-5", 1000, Kind::whole},                      // end before start
        {"bytes=-", 1000, Kind::whole},
        {"bytes=", 1000, Kind::whole},
        {"bytes=5", 1000, Kind::whole},
        {"bytes=+5-9", 1000, Kind::whole},
        {"bytes=5-9-10", 1000, Kind::whole},
        {"bytes=0x10-", 1000, Kind::whole},
        {"bytes 0-9", 1000, Kind::whole},
        {"bytes=0-", 0, Kind::whole},                          // an empty file is always sent whole
        {"bytes=-1", 0, Kind::whole},
    };
    // first and last are compared only for partial decisions; for the other kinds they mean
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<absent>"));
        const auto decision = decide_byte_range(c.header, c.size);
        EXPECT_EQ(decision.kind, c.kind);
        if (c.kind == Kind::partial) {
            EXPECT_EQ(decision.range.first, c.first);
            EXPECT_EQ(decision.range.last, c.last);
        }
    }
}

// A length counts both ends: 5 through 9 is 5 bytes. The unsatisfiable form carries only the total
// size.
TEST(ByteRange, WritesContentRangeTexts) {
    EXPECT_EQ(content_range({900, 999}, 1000), "bytes 900-999/1000");
    EXPECT_EQ(content_range({0, 0}, 1), "bytes 0-0/1");
    EXPECT_EQ(unsatisfiable_content_range(1000), "bytes */1000");
    EXPECT_EQ(ByteRange({5, 9}).length(), 5u);
}

}  // namespace
}  // namespace tc::http
