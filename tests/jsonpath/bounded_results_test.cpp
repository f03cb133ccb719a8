// The leading singular segments of a query, and results bounded in nodes and bytes: a result
// past its bounds stops the evaluation instead of being built.
#include <gtest/gtest.h>

#include "../support/deep_value.hpp"
#include "support.hpp"

namespace {

using namespace jsonpath_test;
using tc::jsonpath::PathElement;
using tc::jsonpath::ResultLimits;
using tc::jsonpath::ResultTooLarge;
using tc::testing::deep_value;

// Renders names as ".name" and indexes as "[n]", e.g. {"a", 2} gives ".a[2]". Names are not
// quoted, so the name "a.b" renders the same as two names a and b, as the third case below shows.
std::string describe(const std::vector<PathElement>& elements) {
    std::string text;
    for (const auto& element : elements) {
        if (const auto* name = std::get_if<std::string>(&element)) {
            text += '.';
            text += *name;
        } else {
            text += '[';
            text += std::to_string(std::get<std::size_t>(element));
            text += ']';
        }
    }
    return text;
}

// elements are the leading name and non-negative index segments, and whole says whether they make
// up the entire query. A wildcard, negative index, slice, selector list, filter or descendant
// segment ends the prefix before it, e.g. "$.a[-1].b" stops at ".a".
TEST(SingularPrefix, LeadingNamesAndNonNegativeIndexes) {
    struct Case {
        const char* expression;
        const char* prefix;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"$", "", true},
        {"$.a.b[2]", ".a.b[2]", true},
        {"$['a.b'].c", ".a.b.c", true},
        {"$[\"x\"][1].y", ".x[1].y", true},
        {"$.a.*.b", ".a", false},
        {"$.a[-1].b", ".a", false},
        {"$.a[0:1]", ".a", false},
        {"$.a['b','c']", ".a", false},
        {"$.a[0,1]", ".a", false},
        {"$.a[?@.x].b", ".a", false},
        {"$..a.b", "", false},
        {"$.a..b", ".a", false},
        {"$[*]", "", false},
    };
    for (const Case& c : cases) {
        const auto prefix = tc::jsonpath::singular_prefix(tc::jsonpath::parse(c.expression));
        EXPECT_EQ(describe(prefix.elements), c.prefix) << c.expression;
        EXPECT_EQ(prefix.whole, c.whole) << c.expression;
    }
}

// For "$.a[*]", which finds 4 values: max 2 keeps the first two with truncated true, and max 4 and
// 5 keep all four with truncated false.
TEST(BoundedResults, NodeLimitTruncatesInOrder) {
    const Json document = R"({"a": [1, 2, 3, 4], "b": {"c": 5}})"_oj;
    for (const char* expression : {"$..*", "$.a[*]", "$", "$.b.c", "$.x"}) {
        const auto query = tc::jsonpath::parse(expression);
        const auto all = tc::jsonpath::find_values(query, document);
        const auto nodes = tc::jsonpath::find(query, document);
        // Running max from 0 to one past the full count covers the empty limit, limits inside the
        // result, the exact size and a limit above it.
        for (std::size_t max = 0; max <= all.size() + 1; ++max) {
            ResultLimits bounds;
            bounds.max_nodes = max;
            const auto values = tc::jsonpath::find_values_within(query, document, bounds);
            const std::size_t kept = std::min(max, all.size());
            // The bounded result must be a prefix of the unbounded one in the same order, not some
            // other subset of the same size.
            EXPECT_EQ(values.items, std::vector<const Json*>(all.begin(), all.begin() + kept)) << expression << max;
            EXPECT_EQ(values.truncated, max < all.size()) << expression << max;
            const auto paths = tc::jsonpath::find_paths_within(query, document, bounds);
            ASSERT_EQ(paths.items.size(), kept) << expression << max;
            // Bounded paths must equal the normalized paths of the unbounded nodes at the same
            // positions.
            for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(paths.items[i], nodes[i].normalized_path());
            EXPECT_EQ(paths.truncated, max < all.size());
        }
    }
}

TEST(BoundedResults, ByteLimitCountsTheCompactTextExactly) {
    // The values' compact JSON, one separator between two; floats laid out as 1.0, 1e-05, 1e+16.
    const Json document = R"([1, -20, "a\"\n\u0001é", {"k": [true, null, false]}, [], {},
        1e16, 1.5e-05, 1e15, 123.45, -0.5, 100.0, 0.0001, 18446744073709551615])"_oj;
    const std::string text = R"(1,-20,"a\"\n\u0001é",{"k":[true,null,false]},[],{},)"
                             R"(1e+16,1.5e-05,1000000000000000.0,123.45,-0.5,100.0,0.0001,18446744073709551615)";
    const auto query = tc::jsonpath::parse("$[*]");
    ResultLimits bounds;
    // A limit equal to the text's size keeps every value, and one byte less throws, so separators
    // count and no enclosing brackets do.
    bounds.max_bytes = text.size();
    EXPECT_EQ(tc::jsonpath::find_values_within(query, document, bounds).items.size(), document.size());
    bounds.max_bytes = text.size() - 1;
    EXPECT_THROW(tc::jsonpath::find_values_within(query, document, bounds), ResultTooLarge);

    // Paths: each with its two quotes, one separator between two.
    const Json named = R"({"a'b": [7], "c": 1})"_oj;
    const auto all = tc::jsonpath::parse("$..*");
    // Each path counts as a JSON string with its two quotes, and the quote inside the name is
    // written \'. The root's children come before the descendant a'b[0].
    const std::string paths = R"("$['a\'b']","$['c']","$['a\'b'][0]")";
    bounds.max_bytes = paths.size();
    EXPECT_EQ(tc::jsonpath::find_paths_within(all, named, bounds).items,
              (std::vector<std::string>{"$['a\\'b']", "$['c']", "$['a\\'b'][0]"}));
    bounds.max_bytes = paths.size() - 1;
    EXPECT_THROW(tc::jsonpath::find_paths_within(all, named, bounds), ResultTooLarge);
}

TEST(BoundedResults, RunawayResultsStopAtTheByteLimit) {
    const Json document = deep_value(100, 1000);
    ResultLimits bounds;
    // 16 << 20 is 16777216 bytes, i.e. 16 MiB.
    bounds.max_bytes = 16 << 20;
    // Unbounded, these would be tens of gigabytes of text.
    for (const char* expression : {"$..*..*..*", "$..*..*", "$[*,*,*,*,*,*,*,*,*,*]..*"}) {
        // Chained descendant segments select each node many times over; the limit must raise
        // ResultTooLarge instead of building that text.
        EXPECT_THROW(tc::jsonpath::find_values_within(tc::jsonpath::parse(expression), document, bounds),
                     ResultTooLarge)
            << expression;
    }
    // A long name repeated in every path counts in each.
    Json named = Json::object();
    // Every one of the 9000 element paths repeats the 2000-character name, so the paths need over
    // 9000 × 2000 = 18,000,000 bytes, past 16,777,216.
    named[std::string(2000, 'n')] = Json(std::vector<int>(9000, 0));
    EXPECT_THROW(tc::jsonpath::find_paths_within(tc::jsonpath::parse("$..*"), named, bounds), ResultTooLarge);
    // Within the limit, the same document answers.
    EXPECT_EQ(tc::jsonpath::find_values_within(tc::jsonpath::parse("$.next.next.pad"), document, bounds).items.size(), 1u);
}

}  // namespace
