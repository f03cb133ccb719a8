// Parsing: what is refused, where, and why; what is accepted; which queries are singular.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace jsonpath_test;
using tc::jsonpath::ParseError;

TEST(Parse, RefusesMalformedExpressionsNamingPositionAndReason) {
    struct Case {
        const char* expression;
        std::size_t position;
        const char* reason;  // a part of the reason
    };
    // The reason is matched as a substring, so each case lists only a telling part of it. Some
    // positions mark where a rule fails rather than where the text looks wrong. In "$[?!@.a == 1]"
    // the negation covers only "@.a", so the parser stops at offset 8, the first '=', and expects
    // ',' or ']'. The range cases refuse 9007199254740992 in either sign.
    const std::vector<Case> cases = {
        {"", 0, "must start with '$'"},
        {"a.b", 0, "must start with '$'"},
        {" $", 0, "must start with '$'"},
        {"$ ", 1, "blank space at the end"},
        {"$.", 2, "member name or '*'"},
        {"$. a", 2, "member name or '*'"},
        {"$...a", 3, "after '..'"},
        {"$..", 3, "after '..'"},
        {"$.1a", 2, "member name"},
        {"$.a-b", 3, "unexpected character"},
        {"$[", 2, "unexpected end"},
        {"$[]", 2, "expected a selector"},
        {"$['a'", 5, "',' or ']'"},
        {"$['a',]", 6, "expected a selector"},
        {"$['a'x]", 5, "',' or ']'"},
        {"$['a", 2, "unterminated string"},
        {"$['\\x']", 3, "invalid escape"},
        {"$[\"\\'\"]", 3, "invalid escape"},
        {"$['\t']", 3, "control character"},
        {"$['\\uD800']", 3, "high surrogate"},
        {"$['\\uDC00']", 3, "low surrogate"},
        {"$['\\u12G4']", 7, "hexadecimal"},
        {"$[01]", 2, "leading zero"},
        {"$[-0]", 2, "negative zero"},
        {"$[9007199254740992]", 2, "out of range"},
        {"$[-9007199254740992]", 2, "out of range"},
        {"$[1:2:3:4]", 7, "',' or ']'"},
        {"$[1.0]", 3, "',' or ']'"},
        {"$[?]", 3, "expected a filter expression"},
        {"$[?@.a ==]", 9, "literal, a singular query"},
        {"$[?@.a === 1]", 9, "literal, a singular query"},
        {"$[?true]", 3, "literal must be compared"},
        {"$[?1 == 1 && 'x']", 13, "literal must be compared"},
        {"$[?@.* == 1]", 3, "must be singular"},
        {"$[?@..a == 1]", 3, "must be singular"},
        {"$[?1 == @[0:1]]", 8, "must be singular"},
        {"$[?!@.a == 1]", 8, "',' or ']'"},
        {"$[?!!@.a]", 4, "after '!'"},
        {"$[?(@.a]", 7, "expected ')'"},
        {"$[?@.a=='x' & @.b]", 12, "',' or ']'"},
        {"$[?True == 1]", 3, "expected a filter expression"},
        {"$[?nothing(@)]", 3, "unknown function 'nothing'"},
        {"$[?length (@) == 1]", 3, "expected a literal"},
        {"$[?length(@)]", 3, "must be compared"},
        {"$[?length(@.*) < 3]", 10, "must be a singular query"},
        {"$[?length(@, 1) == 1]", 13, "too many arguments"},
        {"$[?length() == 1]", 3, "takes 1 argument"},
        {"$[?count(1) == 1]", 9, "must be a query, not a value"},
        {"$[?count(@.a == 1) == 1]", 9, "must be a query, not a logical"},
        {"$[?match(@.a, 'x') == true]", 3, "cannot be compared"},
        {"$[?match(@.a)]", 3, "takes 2 arguments"},
        {"$[?match(@.a, @.*)]", 14, "must be a singular query"},
        {"$[?value(@..color)]", 3, "must be compared"},
        {"$[?length(match(@, 'a')) == 1]", 10, "must be a value, not a logical"},
        {"$[?count(length(@)) == 1]", 9, "must be a query, not a value"},
        {"$[?@.a == 01]", 10, "leading zero"},
        {"$[?@.a == 1.]", 12, "after the decimal point"},
        {"$[?@.a == 1e]", 12, "exponent"},
        {"$[?@.a == .5]", 10, "literal, a singular query"},
        {"$[?@.a == 1e999]", 10, "out of range"},
        {"$\xff", 1, "invalid UTF-8"},
    };
    // ADD_FAILURE records an accepted expression without leaving the loop, so every case still
    // runs. An exception other than ParseError escapes the loop and fails the whole test.
    for (const Case& c : cases) {
        try {
            tc::jsonpath::parse(c.expression);
            ADD_FAILURE() << "accepted: " << c.expression;
        } catch (const ParseError& e) {
            EXPECT_EQ(e.position(), c.position) << c.expression << ": " << e.what();
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << c.expression << ": " << e.what();
            // The message from what() must carry the offset itself. It is checked against the
            // error's own position, not the expected one.
            EXPECT_NE(std::string(e.what()).find("at position " + std::to_string(e.position())), std::string::npos);
        }
    }
}

// Each expression must parse, and EXPECT_NO_THROW on each entry names the one that failed.
// Together they cover escapes including a surrogate pair, every selector kind, chained && and ||
// without parentheses, signed and exponent numbers, blanks in filters and all five functions.
TEST(Parse, AcceptsTheWholeGrammar) {
    const char* valid[] = {
        "$",
        "$.a.b_c.D9",
        "$.\xE2\x82\xAC",  // a non-ASCII member name
        "$['a\\'b', \"c\\\"d\", '\\b\\f\\n\\r\\t\\/\\\\', '\\uD83D\\uDE00', '\\u00e9\\u00E9']",
        "$[*, 0, -1, 1:, :2, ::-1, 1:2:3, ?@.a]",
        "$..a..[0]..*",
        "$[?@.a && (@.b || !@.c) && !(@.d == 1)]",
        "$[?@.a==1&&@.b!=2||@.c<3&&@.d<=4||@.e>5&&@.f>=6]",
        "$[? @.a == -0.5e+3 || @.b == 2E-2 || @.c == -0 || @.d == 'x' || @.e == true || @.f == null]",
        "$[?$.x == @.y && $[0] == @[-1]]",
        "$[?count(@..*) > 1 && length(@) >= 0 && value(@.a) == 1]",
        "$[?match(@, '[a-z]+') && search(@, $.pattern) && !match(@.x, 'y')]",
        "$[?length(value($..a)) == 1]",
        "$[?@[?@[?@.x]]]",
        "$[?(((@.a)))]",
        "$[ ?@.a ]",
        "$[?search(@\n,\t'a'\r)]",
    };
    for (const char* expression : valid) {
        EXPECT_NO_THROW(tc::jsonpath::parse(expression)) << expression;
    }
}

// Nesting is bounded: 60 levels of parentheses parse, while 100000 levels must end in ParseError
// rather than a crash.
TEST(Parse, BoundsNesting) {
    const auto nested_parens = [](int depth) {
        return "$[?" + std::string(depth, '(') + "@.a" + std::string(depth, ')') + "]";
    };
    EXPECT_NO_THROW(tc::jsonpath::parse(nested_parens(60)));
    EXPECT_THROW(tc::jsonpath::parse(nested_parens(100000)), ParseError);

    // One hundred nested filters must be refused with a reason that names the nesting bound. If no
    // exception comes, ADD_FAILURE reports it.
    std::string filters = "$";
    for (int i = 0; i < 100; ++i) filters += "[?@";
    filters += std::string(100, ']');
    try {
        tc::jsonpath::parse(filters);
        ADD_FAILURE() << "deep filter nesting accepted";
    } catch (const ParseError& e) {
        EXPECT_NE(e.reason().find("nested more than"), std::string::npos) << e.what();
    }

    // Each of the 100 repetitions opens two calls, so 200 closing parentheses balance the text.
    // Only the exception type is checked here.
    std::string calls = "$[?";
    for (int i = 0; i < 100; ++i) calls += "length(value(";
    calls += "@" + std::string(200, ')') + " == 1]";
    EXPECT_THROW(tc::jsonpath::parse(calls), ParseError);
}

// In these cases a query is singular exactly when every segment is a child segment with one name
// or one index. Wildcards, descendants, lists, slices and filters each make it non-singular.
TEST(Parse, SingularQueries) {
    const std::pair<const char*, bool> cases[] = {
        {"$", true},          {"$.a", true},         {"$['a'][0][-1]", true}, {"$.a.b.c", true},
        {"$[*]", false},      {"$..a", false},       {"$['a','b']", false},   {"$[0:1]", false},
        {"$[?@]", false},     {"$.a[0].*", false},
    };
    for (const auto& [expression, singular] : cases) {
        EXPECT_EQ(tc::jsonpath::parse(expression).is_singular(), singular) << expression;
    }
    // text() gives back the parsed expression. A default-constructed Query reads as "$" and
    // selects the whole document as its single value.
    EXPECT_EQ(tc::jsonpath::parse("$.a").text(), "$.a");
    const tc::jsonpath::Query whole;
    EXPECT_EQ(whole.text(), "$");
    EXPECT_EQ(values_of_query(whole, R"({"a": 1})"_oj), R"([{"a": 1}])"_oj);
}

}  // namespace
