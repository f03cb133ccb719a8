// Normalized paths of selected nodes, and writes at the selected locations.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace jsonpath_test;
using tc::jsonpath::UpdateMode;

// The member names need escaping in a normalized path: they include control characters, both quote
// marks, a backslash, non-ASCII text and a slash.
TEST(NormalizedPaths, CanonicalFormAndEscapes) {
    const Json document = Json::parse(R"({"a": {"b": [0, 1, 2, 3, 4]},
        "\u000b": 1, "\u0007": 2, "\u001f": 3, "'": 4, "\\": 5, "\b\f\n\r\t": 6,
        "\"": 7, "é€𐄁": 8, "/": 9})");
    struct Case {
        const char* expression;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"$.a", "$['a']"},
        {"$.a.b[1]", "$['a']['b'][1]"},
        {"$.a.b[-3]", "$['a']['b'][2]"},
        {"$.a.b[1:2]", "$['a']['b'][1]"},
        {"$[\"\\u000B\"]", "$['\\u000b']"},
        {"$[\"\\u0007\"]", "$['\\u0007']"},
        {"$[\"\\u001F\"]", "$['\\u001f']"},
        {"$[\"\\u0061\"]", "$['a']"},
        {"$[\"'\"]", "$['\\'']"},
        {"$['\\\\']", "$['\\\\']"},
        {"$['\\b\\f\\n\\r\\t']", "$['\\b\\f\\n\\r\\t']"},
        {"$['\"']", "$['\"']"},
        {"$['é€𐄁']", "$['é€𐄁']"},
        {"$['\\/']", "$['/']"},
        {"$", "$"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths_of(c.expression, document), std::vector<std::string>{c.path}) << c.expression;
    }
    const auto nodes = tc::jsonpath::find(tc::jsonpath::parse("$.a.b[4]"), document);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].value(), 4);
    // path_elements() gives the same path in parts: member names as std::string and array indexes
    // as std::size_t.
    const std::vector<tc::jsonpath::PathElement> elements{std::string("a"), std::string("b"), std::size_t{4}};
    EXPECT_EQ(nodes[0].path_elements(), elements);
}

// Each case writes 9 with the given mode, then checks the count of locations written and the
// resulting text.
TEST(Update, WritesEverySelectedLocationInPlace) {
    struct Case {
        const char* expression;
        const char* before;
        UpdateMode mode;
        const char* after;
        std::size_t written;
    };
    const auto existing = UpdateMode::existing_only;
    const auto create = UpdateMode::create_missing_member;
    // Here create_missing_member adds only the last member of a singular query, under an object
    // that already exists. It creates no parents and no array elements. Duplicates count once:
    // "$[0, 0, -3]" on three elements hits index 0 three times and reports 1. Descendants of a
    // replaced node still count: "$..*" on {"a": {"b": [1]}} selects a, a.b and a.b[0], reports 3
    // and leaves {"a": 9}.
    const std::vector<Case> cases = {
        {"$.a", R"({"a": 1, "b": 2})", existing, R"({"a": 9, "b": 2})", 1},
        {"$.b", R"({"a": 1, "b": 2, "c": 3})", existing, R"({"a": 1, "b": 9, "c": 3})", 1},
        {"$.x", R"({"a": 1})", existing, R"({"a": 1})", 0},
        {"$.x", R"({"a": 1, "b": 2})", create, R"({"a": 1, "b": 2, "x": 9})", 1},
        {"$['new key']", R"({})", create, R"({"new key": 9})", 1},
        {"$.a.b.c", R"({"a": {"b": {"z": 0}}})", create, R"({"a": {"b": {"z": 0, "c": 9}}})", 1},
        {"$.a[0].x", R"({"a": [{}]})", create, R"({"a": [{"x": 9}]})", 1},
        {"$.a.b", R"({"z": 0})", create, R"({"z": 0})", 0},             // the parent is missing
        {"$.a.b", R"({"a": [1]})", create, R"({"a": [1]})", 0},         // the parent is no object
        {"$.a[1]", R"({"a": [1]})", create, R"({"a": [1]})", 0},        // never past the end
        {"$.a[5]", R"({"a": [1]})", create, R"({"a": [1]})", 0},
        {"$.a[0]", R"({"a": {"0": 1}})", create, R"({"a": {"0": 1}})", 0},
        {"$.a.*.x", R"({"a": {"b": {}}})", create, R"({"a": {"b": {}}})", 0},  // not singular
        {"$.a", R"({"a": 1})", create, R"({"a": 9})", 1},
        {"$.a[-1]", R"({"a": [1, 2, 3]})", existing, R"({"a": [1, 2, 9]})", 1},
        {"$[*]", R"([1, 2, 3])", existing, R"([9, 9, 9])", 3},
        {"$[0, 0, -3]", R"([1, 2, 3])", existing, R"([9, 2, 3])", 1},
        {"$.a[?@ > 1]", R"({"a": [1, 2, 3]})", existing, R"({"a": [1, 9, 9]})", 2},
        {"$..a", R"({"a": {"a": 1}, "b": {"a": 2}})", existing, R"({"a": 9, "b": {"a": 9}})", 3},
        {"$..*", R"({"a": {"b": [1]}})", existing, R"({"a": 9})", 3},
        {"$", R"({"a": 1})", create, "9", 1},
    };
    for (const Case& c : cases) {
        Json document = Json::parse(c.before);
        const auto written = tc::jsonpath::update(tc::jsonpath::parse(c.expression), document, 9, c.mode);
        EXPECT_EQ(written, c.written) << c.expression << " on " << c.before;
        EXPECT_EQ(document.dump(), Json::parse(c.after).dump()) << c.expression << " on " << c.before;
    }
}

// The value is a reference into the document being updated. "$..*" selects a, c, a.b and its two
// elements, five in all. c must still receive [1, 2], even though the array it comes from lives
// under a, which is itself among the written locations.
TEST(Update, ValueMayComeFromTheDocumentItself) {
    Json document = R"({"a": {"b": [1, 2]}, "c": 0})"_oj;
    const Json& inner = document["a"]["b"];
    EXPECT_EQ(tc::jsonpath::update(tc::jsonpath::parse("$..*"), document, inner), 5u);
    EXPECT_EQ(document, R"({"a": [1, 2], "c": [1, 2]})"_oj);
}

}  // namespace
