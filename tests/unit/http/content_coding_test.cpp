// Reading Accept-Encoding, choosing among a file's compressed copies, and the validators
// of a file answer.
#include <gtest/gtest.h>

#include <string>

#include "http/content_coding.hpp"
#include "http/validators.hpp"

namespace tc::http {
namespace {

using Coding = ContentCoding;

// Weights are held as integer thousandths, so "q=0.8" is 800 and "q=0.125" is 125. A coding that
// is not mentioned reads -1. Any malformed element refuses the whole header (nullopt), not just
// that element.
TEST(AcceptEncoding, ReadsWeightsAndRefusesMalformedValues) {
    struct Case {
        std::string value;
        bool valid;
        int br = -1, gzip = -1, identity = -1, any = -1;
    };
    // A case lists br, gzip, identity and any (the "*" entry) in that order, and any it omits
    // stays -1. An empty header is valid with nothing mentioned.
    const Case cases[] = {
        {"", true},
        {"gzip, deflate, br, zstd", true, 1000, 1000},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true, 1000, 800, -1, 100},
        {"gzip;q=0.125,identity;q=0", true, -1, 125, 0},
        {"BR ; Q=0.5 ,X-GZIP", true, 500, 1000},       // case, blanks around ';', x-gzip
        {"  , ,br,, ", true, 1000},                    // empty elements
        {"br;q=0, br", true, 0},                       // the first mention counts
        {"*", true, -1, -1, -1, 1000},
        {"br;q=0.", true, 0},
        {"br;q=1.000", true, 1000},
        {"identity", true, -1, -1, 1000},
        {"br;q=1.5", false},
        {"br;q=2", false},
        {"br;q=0.1234", false},
        {"br;q=", false},
        {"br;q = 0.5", false},
        {"br;level=1", false},
        {"br;", false},
        {"br gzip", false},
        {"br;q=0.5x", false},
        {";q=1", false},
        {"gz\"ip", false},
        {"br,\x01", false},
        {std::string(MAX_ACCEPT_ENCODING_BYTES + 1, ' '), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = parse_accept_encoding(c.value);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!parsed) continue;
        EXPECT_EQ(parsed->br, c.br);
        EXPECT_EQ(parsed->gzip, c.gzip);
        EXPECT_EQ(parsed->identity, c.identity);
        EXPECT_EQ(parsed->any, c.any);
    }
    // Bounded in elements too, however short they are.
    std::string many;
    // Builds exactly MAX_ACCEPT_ENCODING_ELEMENTS short elements, which is accepted; one more
    // element, "br", makes it refused.
    for (std::size_t i = 0; i < MAX_ACCEPT_ENCODING_ELEMENTS; ++i) many += "a,";
    EXPECT_TRUE(parse_accept_encoding(many));
    EXPECT_FALSE(parse_accept_encoding(many + "br"));
}

// br and gzip are chosen only if that copy exists (have_br, have_gzip). Named weights come first,
// then "*" for unnamed ones. For "*;q=0.3, br;q=0.2", br keeps 200 and gzip takes 300 from "*", so
// gzip wins.
TEST(AcceptEncoding, ChoosesTheHighestWeightAndBrOnATie) {
    struct Case {
        std::string value;
        bool have_br, have_gzip;
        Coding expected;
    };
    // When nothing is acceptable, the answer is identity, not a refusal. br;q=0.001 still beats an
    // identity that is not mentioned.
    const Case cases[] = {
        {"gzip, deflate, br", true, true, Coding::br},
        {"gzip, deflate, br", false, true, Coding::gzip},
        {"gzip, deflate, br", true, false, Coding::br},
        {"gzip, deflate, br", false, false, Coding::identity},
        {"gzip", true, true, Coding::gzip},
        {"br;q=0.5, gzip", true, true, Coding::gzip},    // weights first
        {"br;q=0, gzip;q=0", true, true, Coding::identity},
        {"br;q=0.001", true, true, Coding::br},          // above the unnamed identity
        {"br;q=0.5, identity", true, true, Coding::identity},
        {"br, identity;q=0", true, true, Coding::br},
        {"identity;q=0", true, true, Coding::identity},  // nothing acceptable: the file as it is
        {"*", true, true, Coding::br},
        {"*;q=0.3, br;q=0.2", true, true, Coding::gzip},
        {"*;q=0", true, true, Coding::identity},
        {"*;q=0, gzip", true, true, Coding::gzip},
        {"deflate, zstd", true, true, Coding::identity},
        {"", true, true, Coding::identity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = parse_accept_encoding(c.value);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(choose_content_coding(*parsed, c.have_br, c.have_gzip), c.expected);
    }
    // The suffix names the compressed copy of a file; identity has none.
    EXPECT_EQ(content_coding_name(Coding::br), "br");
    EXPECT_EQ(content_coding_suffix(Coding::gzip), ".gz");
    EXPECT_EQ(content_coding_suffix(Coding::identity), "");
}

// Only the fixed GMT form parses. Obsolete formats, another zone, a bad month name, or day, hour
// or digit out of range are refused. Formatting then parsing gives back the same seconds.
TEST(Validators, HttpDatesRoundTripInTheFixedFormOnly) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date(http_date(1765957260)), 1765957260);
    for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 36 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                            "Sun, 0x Nov 1994 08:49:37 GMT", "", "garbage"}) {
        EXPECT_FALSE(parse_http_date(bad)) << bad;
    }
}

// If-None-Match compares weakly: a W/ prefix still matches, and "*" matches any tag. If-Range
// compares strongly: a W/ tag fails, blanks around the tag are tolerated, and a date holds only if
// it equals the modification time exactly, so one second later fails.
TEST(Validators, IfNoneMatchComparesWeaklyAndIfRangeStrongly) {
    const std::string tag = "\"1f-abc-br\"";
    const std::pair<std::string, bool> none_match[] = {
        {"\"1f-abc-br\"", true},
        {"W/\"1f-abc-br\"", true},
        {"\"x\", \"1f-abc-br\"", true},
        {"*", true},
        {"\"1f-abc\"", false},
        {"1f-abc-br", false},
        {"\"1f-abc-br", false},
        {"", false},
    };
    for (const auto& [header, hit] : none_match) EXPECT_EQ(none_match_hits(header, tag), hit) << header;

    const std::int64_t modified = 784111777;
    const std::pair<std::string, bool> if_range[] = {
        {"\"1f-abc-br\"", true},
        {" \"1f-abc-br\" ", true},
        {"W/\"1f-abc-br\"", false},
        {"\"1f-abc\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"yesterday", false},
    };
    for (const auto& [header, holds] : if_range) EXPECT_EQ(if_range_holds(header, tag, modified), holds) << header;
}

}  // namespace
}  // namespace tc::http
