// The filter functions, and the regular expressions of match and search.
#include <gtest/gtest.h>

#include "support.hpp"
#include "utils/jsonpath/iregexp.hpp"

namespace {

using namespace jsonpath_test;
using tc::jsonpath::iregexp::Regex;

TEST(Functions, LengthCountAndValue) {
    // "ж𐄁" has length 2 although 𐄁 lies outside the BMP, so length counts characters; arrays count
    // elements and objects members.
    const Json document = R"([
      "abc", "ж𐄁", [1, 2, 3], {"a": 1, "b": 2, "c": 3}, 3, true, null,
      {"n": [1, 2], "c": "red"}, {"n": [], "d": {"c": "red"}}])"_oj;
    struct Case {
        const char* expression;
        std::vector<std::string> paths;
    };
    // No node passes "length(@) == null", so the length of 3, true or null is never null itself.
    // Nodes without n have zero n[*] children, and so does $[8]; only $[7] has two. value(@.*)
    // gives nothing useful when there are several children, so $[3] fails "== 1". $[3]'s c is 3,
    // so it counts once but its value is not 'red'.
    const std::vector<Case> cases = {
        {"$[?length(@) == 3]", {"$[0]", "$[2]", "$[3]"}},
        {"$[?length(@) == 2]", {"$[1]", "$[7]", "$[8]"}},
        {"$[?length(@) == null]", {}},
        {"$[?length(@.n) == 2]", {"$[7]"}},
        {"$[?length(@.n) < 1]", {"$[8]"}},
        {"$[?count(@.*) == 3]", {"$[2]", "$[3]"}},
        {"$[?count(@..c) == 1]", {"$[3]", "$[7]", "$[8]"}},
        {"$[?count(@.n[*]) == 0]", {"$[0]", "$[1]", "$[2]", "$[3]", "$[4]", "$[5]", "$[6]", "$[8]"}},
        {"$[?value(@..c) == 'red']", {"$[7]", "$[8]"}},
        {"$[?value(@.*) == 1]", {}},
        {"$[?value(@.a) == 1]", {"$[3]"}},
        {"$[?length(value(@.n)) == 0]", {"$[8]"}},
        {"$[?count($[*]) == 9]", {"$[0]", "$[1]", "$[2]", "$[3]", "$[4]", "$[5]", "$[6]", "$[7]", "$[8]"}},
        {"$[?length('four') == 4]", {"$[0]", "$[1]", "$[2]", "$[3]", "$[4]", "$[5]", "$[6]", "$[7]", "$[8]"}},
    };
    for (const Case& c : cases) EXPECT_EQ(paths_of(c.expression, document), c.paths) << c.expression;
}

TEST(Functions, MatchAndSearchInFilters) {
    const Json document = R"({"regex": "b.?b",
      "values": ["abc", "bcd", "bab", "bba", "bbab", "b", true, [], {}],
      "tz": [{"zone": "Europe/Oslo"}, {"zone": "America/Lima"}, {"zone": 1}]})"_oj;
    struct Case {
        const char* expression;
        std::vector<std::string> paths;
    };
    // Against "b.?b", match accepts only "bab" whole, while search also finds "bba" and "bbab".
    // The non-string values never match. "!match" keeps zone 1, because match does not hold for a
    // number. The bad pattern "(" and the number pattern 1 select nothing.
    const std::vector<Case> cases = {
        {"$.values[?match(@, $.regex)]", {"$['values'][2]"}},
        {"$.values[?search(@, $.regex)]", {"$['values'][2]", "$['values'][3]", "$['values'][4]"}},
        {"$.tz[?match(@.zone, 'Europe/.*')]", {"$['tz'][0]"}},
        {"$.tz[?!match(@.zone, 'Europe/.*')]", {"$['tz'][1]", "$['tz'][2]"}},
        {"$.tz[?search(@.zone, 'Li')]", {"$['tz'][1]"}},
        {"$.values[?match(@, '(')]", {}},
        {"$.values[?match(@, 1)]", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(paths_of(c.expression, document), c.paths) << c.expression;
}

// One row per pattern and input, with the expected answer for a whole-input run and for a run that
// may match anywhere.
struct RegexCase {
    const char* pattern;
    const char* input;
    bool matches;   // the whole input
    bool searches;  // some part of it
};

TEST(IRegexp, MatchesWholeInputsAndSearchesParts) {
    const std::vector<RegexCase> cases = {
        {"a.c", "abc", true, true},
        {"a.c", "xabcx", false, true},
        {"a.b", "a𐄁b", true, true},              // one character outside the BMP
        {".", "\n", false, false},                // dot excludes line ends
        {".", "\r", false, false},
        {"a|bc", "bc", true, true},
        {"(ab)+", "ababab", true, true},
        {"(ab)+", "aba", false, true},
        {"a{2,3}", "aaa", true, true},
        {"a{2,3}", "aaaa", false, true},
        {"a{2}", "a", false, false},
        {"a{2,}", "aaaaaa", true, true},
        {"x?y*z", "z", true, true},
        {"[a-c]+", "abcabc", true, true},
        {"[^a-c]", "d", true, true},
        {"[^a-c]", "a", false, false},
        {"[-a]", "-", true, true},
        {"[a-]", "-", true, true},
        {"[.]", ".", true, true},
        {"[.]", "x", false, false},
        {"a\\.c", "a.c", true, true},
        {"a\\.c", "abc", false, false},
        {"\\\\", "\\", true, true},
        {"\\n\\t", "\n\t", true, true},
        {"\\p{Lu}", "Ж", true, true},
        {"\\p{Lu}", "ж", false, false},
        {"\\P{Lu}", "ж", true, true},
        {"\\p{L}+", "Grüße", true, true},
        {"\\p{Nd}", "٣", true, true},             // Arabic-Indic digit three
        {"[\\p{Lu}\\d]", "A", false, false},      // \d is not I-Regexp: invalid, never matches
        {"[\\p{Lu}0-9]+", "A1B2", true, true},
        {"[^\\P{L}]", "q", true, true},
        {"\\p{Zs}", " ", true, true},
        {"^ab", "ab", true, true},               // anchors, as in the usual translation
        {"^b", "ab", false, false},
        {"a$", "ba", false, true},
        {"a$", "ab", false, false},
        {"", "", true, true},
        {"", "x", false, true},
        {"(a*)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false, false},
    };
    // Each case gets a fresh budget of 1,000,000, one variable used by both of its runs.
    for (const RegexCase& c : cases) {
        const auto regex = Regex::compile(c.pattern);
        std::uint64_t budget = 1'000'000;
        // A refused pattern (nullptr) counts as matching nothing, so only rows with both flags
        // false may be refused.
        if (regex == nullptr) {
            EXPECT_FALSE(c.matches || c.searches) << c.pattern << " was refused";
            continue;
        }
        // true asks for the whole input, false for any part. Only Outcome::match counts, so
        // over_budget reads as no match here.
        EXPECT_EQ(regex->run(c.input, true, budget) == Regex::Outcome::match, c.matches) << c.pattern << " / " << c.input;
        EXPECT_EQ(regex->run(c.input, false, budget) == Regex::Outcome::match, c.searches) << c.pattern << " / " << c.input;
    }
}

TEST(IRegexp, RefusesWhatIsNotIRegexp) {
    const char* invalid[] = {
        "(", ")", "a)", "[", "]", "[]", "[^]", "{", "}", "a{2", "a{3,2}", "a{,2}", "*", "a**", "+a",
        "\\d", "\\w", "\\s", "\\b", "\\$", "\\p{Xx}", "\\p{Cs}", "\\p{L", "\\pL", "[a-\\p{L}]", "[z-a]",
        "[a-b-c]", "[--a]", "(?:a)", "a{99999999999}", "a{1000}{1000}",
    };
    // Each of these must be refused at compile time.
    for (const char* pattern : invalid) EXPECT_EQ(Regex::compile(pattern), nullptr) << pattern;
    const std::string too_deep = std::string(100, '(') + "a" + std::string(100, ')');
    // 100 nested groups are refused while four are accepted, so a depth limit lies between.
    EXPECT_EQ(Regex::compile(too_deep), nullptr);
    EXPECT_NE(Regex::compile("((((a))))"), nullptr);
    // "[--]" is accepted while "[--a]" and "[a-b-c]" are refused, and "a{0}" is accepted.
    EXPECT_NE(Regex::compile("[--]"), nullptr);
    EXPECT_NE(Regex::compile("a{0}"), nullptr);
}

TEST(IRegexp, LongInputsRunInLinearTimeWithoutRecursion) {
    const std::string input(1'000'000, 'a');
    const auto regex = Regex::compile("(a|aa)*(x+x+)*b");
    ASSERT_NE(regex, nullptr);
    // Over 1,000,000 'a's with no b, both runs must finish with no_match within 100,000,000 steps,
    // while a budget of 1000 must end the run with over_budget instead of an answer.
    std::uint64_t budget = 100'000'000;
    EXPECT_EQ(regex->run(input, true, budget), Regex::Outcome::no_match);
    EXPECT_EQ(regex->run(input, false, budget), Regex::Outcome::no_match);
    std::uint64_t small = 1000;
    EXPECT_EQ(regex->run(input, true, small), Regex::Outcome::over_budget);
}

}  // namespace
