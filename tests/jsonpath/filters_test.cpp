// Filter selectors: comparisons, logical operators, existence tests and nested queries.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace jsonpath_test;

// a holds six numbers at indexes 0 to 5, then four objects at 6 to 9 whose b is "j", "k", {} and
// "kilo".
const Json kFilterDocument = R"({
  "a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}],
  "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}},
  "e": "f"})"_oj;

// Turns indexes into normalized paths under a, e.g. {1, 4} gives "$['a'][1]" and "$['a'][4]".
std::vector<std::string> elements(std::initializer_list<int> indexes) {
    std::vector<std::string> paths;
    for (int i : indexes) paths.push_back("$['a'][" + std::to_string(i) + "]");
    return paths;
}

TEST(Filters, SelectChildrenThatPassTheTest) {
    struct Case {
        const char* expression;
        std::vector<std::string> paths;
    };
    // "@>3.5" picks 5, 4 and 6 at indexes 1, 4 and 5, in document order. The two-selector list
    // yields p and q twice, once per selector. Both sides being absent compares equal, so "@.b ==
    // $.x" keeps the plain numbers 0 to 5. match needs the whole string, so "kilo" appears only
    // under search. "$.e[?@]" selects nothing, since a string has no children to test.
    const std::vector<Case> cases = {
        {"$.a[?@.b == 'kilo']", elements({9})},
        {"$.a[?(@.b == 'kilo')]", elements({9})},
        {"$.a[?@>3.5]", elements({1, 4, 5})},
        {"$.a[?@.b]", elements({6, 7, 8, 9})},
        {"$[?@.*]", {"$['a']", "$['o']"}},
        {"$[?@[?@.b]]", {"$['a']"}},
        {"$.o[?@<3, ?@<3]", {"$['o']['p']", "$['o']['q']", "$['o']['p']", "$['o']['q']"}},
        {"$.a[?@<2 || @.b == \"k\"]", elements({2, 7})},
        {"$.a[?match(@.b, \"[jk]\")]", elements({6, 7})},
        {"$.a[?search(@.b, \"[jk]\")]", elements({6, 7, 9})},
        {"$.o[?@>1 && @<4]", {"$['o']['q']", "$['o']['r']"}},
        {"$.o[?@.u || @.x]", {"$['o']['t']"}},
        {"$.a[?@.b == $.x]", elements({0, 1, 2, 3, 4, 5})},
        {"$.a[?@ == @]", elements({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        // Precedence: ! binds tighter than &&, which binds tighter than ||.
        {"$.a[?@ == 1 || @ == 2 && @ == 3]", elements({2})},
        {"$.a[?(@ == 1 || @ == 2) && @ == 2]", elements({3})},
        {"$.a[?!@.b && @ > 4]", elements({1, 5})},
        {"$.a[?!(@ > 1)]", elements({2, 6, 7, 8, 9})},
        {"$.a[?@ > $.a[0]]", elements({1, 4, 5})},
        {"$.a[?@.b == $.a[6].b]", elements({6})},
        {"$.a[?@ == $.e]", {}},
        {"$.o[?@ == 1.0]", {"$['o']['p']"}},
        {"$.a[?$..u]", elements({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        {"$.e[?@]", {}},
    };
    // Each expression must give exactly these normalized paths, in this order.
    for (const Case& c : cases) EXPECT_EQ(paths_of(c.expression, kFilterDocument), c.paths) << c.expression;
}

TEST(Filters, ComparisonSemantics) {
    // Each comparison is evaluated as a filter over a two-member object: both members are
    // selected when it holds, none when it does not.
    const Json document = R"({"obj": {"x": "y"}, "arr": [2, 3]})"_oj;
    struct Case {
        const char* comparison;
        bool holds;
    };
    // Absent values equal each other but nothing else; a number never equals a string; ordering
    // comparisons involving objects or arrays do not hold; and "'Z' < 'a'" and "'é' > 'z'" hold,
    // which fits code-point order.
    const std::vector<Case> cases = {
        {"$.absent1 == $.absent2", true}, {"$.absent1 <= $.absent2", true}, {"$.absent == 'g'", false},
        {"$.absent1 != $.absent2", false}, {"$.absent != 'g'", true},       {"1 <= 2", true},
        {"1 > 2", false},                  {"13 == '13'", false},           {"'a' <= 'b'", true},
        {"'a' > 'b'", false},              {"$.obj == $.arr", false},       {"$.obj != $.arr", true},
        {"$.obj == $.obj", true},          {"$.obj != $.obj", false},       {"$.arr == $.arr", true},
        {"$.arr != $.arr", false},         {"$.obj == 17", false},          {"$.obj != 17", true},
        {"$.obj <= $.arr", false},         {"$.obj < $.arr", false},        {"$.obj <= $.obj", true},
        {"$.arr <= $.arr", true},          {"1 <= $.arr", false},           {"1 >= $.arr", false},
        {"1 > $.arr", false},              {"1 < $.arr", false},            {"true <= true", true},
        {"true > true", false},            {"1 == 1.0", true},              {"1e2 == 100", true},
        {"-0 == 0", true},                 {"0.1 < 0.2", true},             {"'Z' < 'a'", true},
        {"'é' > 'z'", true},               {"null == null", true},          {"null == false", false},
        {"$.arr[0] < $.arr[1]", true},   {"$.obj.x == 'y'", true},
    };
    for (const Case& c : cases) {
        // Each comparison is constant, since it never refers to @, so it holds for both members or
        // for neither.
        const auto selected = paths_of(std::string("$[?") + c.comparison + "]", document).size();
        EXPECT_EQ(selected, c.holds ? 2u : 0u) << c.comparison;
    }
}

TEST(Filters, DeepEqualityIgnoresMemberOrderAndNumberForm) {
    const Json document = R"({
      "left": {"a": [1, {"x": 2.0}], "b": "s"},
      "right": {"b": "s", "a": [1.0, {"x": 2}]},
      "other": {"b": "s", "a": [1, {"x": 3}]},
      "big": [9007199254740993, 18446744073709551615]})"_oj;
    // True when any member is selected, which for constant comparisons means both.
    const auto holds = [&](const std::string& comparison) {
        return !paths_of("$[?" + comparison + "]", document).empty();
    };
    // The members differ in member order and in 2.0 against 2, yet compare equal.
    EXPECT_TRUE(holds("$.left == $.right"));
    EXPECT_FALSE(holds("$.left == $.other"));
    EXPECT_TRUE(holds("$.big[1] > $.big[0]"));
    // A double cannot represent 9007199254740993, so this is false only if the two integers are
    // compared exactly.
    EXPECT_FALSE(holds("$.big[0] == 9007199254740992"));
}

}  // namespace
