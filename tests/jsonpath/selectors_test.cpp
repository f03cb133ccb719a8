// Selectors and segments, on the examples of the query language's own description.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace jsonpath_test;

// An expression and the normalized paths it must select, in order and with any duplicates.
struct Case {
    const char* expression;
    std::vector<std::string> paths;
};

// Whole ordered lists are compared, so a wrong order or a missing duplicate fails just as a wrong
// path does.
void expect_paths(const Json& document, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(paths_of(c.expression, document), c.paths) << c.expression;
    }
}

const Json kBookstore = R"({"store": {
    "book": [
      {"category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95},
      {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99},
      {"category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3",
       "price": 8.99},
      {"category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings",
       "isbn": "0-395-19395-8", "price": 22.99}
    ],
    "bicycle": {"color": "red", "price": 399}}})"_oj;

// Results follow the document. "$.store..price" lists the four book prices before the bicycle's,
// and the filter "?@.price<10" keeps the books priced 8.95 and 8.99.
TEST(Selectors, BookstoreOverview) {
    const std::string b = "$['store']['book']";
    expect_paths(kBookstore, {
        {"$.store.book[*].author", {b + "[0]['author']", b + "[1]['author']", b + "[2]['author']", b + "[3]['author']"}},
        {"$..author", {b + "[0]['author']", b + "[1]['author']", b + "[2]['author']", b + "[3]['author']"}},
        {"$.store.*", {b, "$['store']['bicycle']"}},
        {"$.store..price", {b + "[0]['price']", b + "[1]['price']", b + "[2]['price']", b + "[3]['price']",
                            "$['store']['bicycle']['price']"}},
        {"$..book[2]", {b + "[2]"}},
        {"$..book[2].author", {b + "[2]['author']"}},
        {"$..book[2].publisher", {}},
        {"$..book[-1]", {b + "[3]"}},
        {"$..book[0,1]", {b + "[0]", b + "[1]"}},
        {"$..book[:2]", {b + "[0]", b + "[1]"}},
        {"$..book[?@.isbn]", {b + "[2]", b + "[3]"}},
        {"$..book[?@.price<10]", {b + "[0]", b + "[2]"}},
    });
    EXPECT_EQ(values_of("$..book[2].author", kBookstore), R"(["Herman Melville"])"_oj);
    // All 27 descendants are counted. They are store, book and bicycle (3), the four books (4),
    // the books' members 4 + 4 + 5 + 5 = 18, and the bicycle's two members (2).
    EXPECT_EQ(paths_of("$..*", kBookstore).size(), 27u);
}

TEST(Selectors, NamesInDotAndBracketForm) {
    const Json document = R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}, "ключ": 1, "_a1": 4})"_oj;
    expect_paths(document, {
        {"$.o['j j']", {"$['o']['j j']"}},
        {"$.o['j j']['k.k']", {"$['o']['j j']['k.k']"}},
        {R"($.o["j j"]["k.k"])", {"$['o']['j j']['k.k']"}},
        {R"($["'"]["@"])", {R"($['\'']['@'])"}},
        {"$.ключ", {"$['ключ']"}},
        {"$._a1", {"$['_a1']"}},
        {R"($['\u043a\u043b\u044e\u0447'])", {"$['ключ']"}},
        {"$.missing", {}},
        {"$.o.missing.deeper", {}},
    });
    EXPECT_EQ(values_of("$.o['j j']['k.k']", document), "[3]"_oj);
}

// Each selector of a list runs in turn, so "[*, *]" and "[1, 0, 1]" repeat nodes. An index past
// either end, an index on an object and a string name on an array each select nothing.
TEST(Selectors, WildcardsIndexesAndLists) {
    const Json document = R"({"o": {"j": 1, "k": 2}, "a": [5, 3]})"_oj;
    expect_paths(document, {
        {"$[*]", {"$['o']", "$['a']"}},
        {"$.o[*]", {"$['o']['j']", "$['o']['k']"}},
        {"$.o[*, *]", {"$['o']['j']", "$['o']['k']", "$['o']['j']", "$['o']['k']"}},
        {"$.a[*]", {"$['a'][0]", "$['a'][1]"}},
        {"$.a[1]", {"$['a'][1]"}},
        {"$.a[-2]", {"$['a'][0]"}},
        {"$.a[2]", {}},
        {"$.a[-3]", {}},
        {"$.o[0]", {}},
        {"$.a['0']", {}},
        {"$.a[1, 0, 1]", {"$['a'][1]", "$['a'][0]", "$['a'][1]"}},
        {"$['a', 'o'][0]", {"$['a'][0]"}},
        {"$.a[*].x", {}},
    });
}

// Slices clamp their bounds to the array. On seven letters, "-100:100:3" starts at 0 and gives 0,
// 3, 6, while "100:-100:-3" starts at the last index, 6, and gives 6, 3, 0. A step of 0, or a
// start after the end with a positive step, selects nothing. With the largest allowed magnitudes
// the start clamps to 0 and the step jumps past the end, so only index 0 is left.
TEST(Selectors, Slices) {
    const Json letters = R"(["a", "b", "c", "d", "e", "f", "g"])"_oj;
    const auto at = [](std::initializer_list<int> indexes) {
        std::vector<std::string> paths;
        for (int i : indexes) paths.push_back("$[" + std::to_string(i) + "]");
        return paths;
    };
    expect_paths(letters, {
        {"$[1:3]", at({1, 2})},
        {"$[5:]", at({5, 6})},
        {"$[1:5:2]", at({1, 3})},
        {"$[5:1:-2]", at({5, 3})},
        {"$[::-1]", at({6, 5, 4, 3, 2, 1, 0})},
        {"$[:]", at({0, 1, 2, 3, 4, 5, 6})},
        {"$[-2:]", at({5, 6})},
        {"$[:-5]", at({0, 1})},
        {"$[1:5:0]", {}},
        {"$[3:1]", {}},
        {"$[-100:100:3]", at({0, 3, 6})},
        {"$[100:-100:-3]", at({6, 3, 0})},
        {"$[ 1 : 3 : 1 ]", at({1, 2})},
        {"$[-9007199254740991:9007199254740991:9007199254740991]", at({0})},
    });
    // A slice on an object selects nothing, even when a member name looks like an index.
    EXPECT_TRUE(paths_of("$[1:2]", R"({"1": 1})"_oj).empty());
}

// The descendant segment applies its selector at a node, then visits each child in order and
// repeats. So the root's children o and a come first, then o's children, then a's, then those of
// a[2] and of its elements.
TEST(Segments, DescendantsInDocumentOrder) {
    const Json document = R"({"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]})"_oj;
    const std::vector<std::string> all = {
        "$['o']", "$['a']", "$['o']['j']", "$['o']['k']", "$['a'][0]", "$['a'][1]", "$['a'][2]",
        "$['a'][2][0]", "$['a'][2][1]", "$['a'][2][0]['j']", "$['a'][2][1]['k']"};
    // "$.a..[0, 1]" picks a[0] and a[1] at a before descending into a[2]. "$..j..j" is empty
    // because each j holds a number.
    expect_paths(document, {
        {"$..j", {"$['o']['j']", "$['a'][2][0]['j']"}},
        {"$..[0]", {"$['a'][0]", "$['a'][2][0]"}},
        {"$..[*]", all},
        {"$..*", all},
        {"$..o", {"$['o']"}},
        {"$.o..[*, *]", {"$['o']['j']", "$['o']['k']", "$['o']['j']", "$['o']['k']"}},
        {"$.a..[0, 1]", {"$['a'][0]", "$['a'][1]", "$['a'][2][0]", "$['a'][2][1]"}},
        {"$..['j','k']", {"$['o']['j']", "$['o']['k']", "$['a'][2][0]['j']", "$['a'][2][1]['k']"}},
        {"$..j..j", {}},
    });
}

// null is selected like any other value, and an existence filter on it holds. A missing member
// does not compare equal to null, and "null" works as an ordinary member name.
TEST(Segments, NullIsAValueLikeAnyOther) {
    const Json document = R"({"a": null, "b": [null], "c": [{}], "null": 1})"_oj;
    expect_paths(document, {
        {"$.a", {"$['a']"}},
        {"$.a[0]", {}},
        {"$.a.d", {}},
        {"$.b[0]", {"$['b'][0]"}},
        {"$.b[*]", {"$['b'][0]"}},
        {"$.b[?@]", {"$['b'][0]"}},
        {"$.b[?@==null]", {"$['b'][0]"}},
        {"$.c[?@.d==null]", {}},
        {"$.null", {"$['null']"}},
    });
    EXPECT_EQ(values_of("$.b[*]", document), "[null]"_oj);
}

// Blank space, including tabs, line feeds and carriage returns, may sit between segments and
// inside brackets.
TEST(Segments, BlanksBetweenSegmentsAndInsideBrackets) {
    const Json document = R"({"a": {"b": [1, 2]}})"_oj;
    expect_paths(document, {
        {"$ .a\t[ 'b' ]\n[ 0 , 1 ]", {"$['a']['b'][0]", "$['a']['b'][1]"}},
        {"$\r..b", {"$['a']['b']"}},
    });
}

}  // namespace
