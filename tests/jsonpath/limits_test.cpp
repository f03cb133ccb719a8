// Hostile input: deep documents, runaway filters and long strings end in a result or an
// error, never in a crash.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace jsonpath_test;
using tc::jsonpath::EvaluationError;
using tc::jsonpath::Limits;

// [[[[...]]]] nested `depth` levels, with {"x": 1} at the bottom. Built without recursion.
Json deep_array(std::size_t depth) {
    Json root = Json::array();
    Json* current = &root;
    for (std::size_t i = 1; i < depth; ++i) {
        current->push_back(Json::array());
        current = &current->back();
    }
    current->push_back(R"({"x": 1})"_oj);
    return root;
}

TEST(Limits, DescendantSegmentsOnDeepDocumentsUseNoRecursion) {
    const std::size_t depth = 200'000;
    const Json document = deep_array(depth);
    const auto query = tc::jsonpath::parse("$..x");
    const auto nodes = tc::jsonpath::find(query, document);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].value(), 1);
    const std::string path = nodes[0].normalized_path();
    EXPECT_EQ(path.size(), 1 + 3 * depth + 5);
    EXPECT_EQ(path.substr(path.size() - 8), "[0]['x']");

    EXPECT_EQ(tc::jsonpath::find_values(tc::jsonpath::parse("$..*"), document).size(), depth + 1);
    // Equality of deep values, and a write at the bottom.
    EXPECT_EQ(tc::jsonpath::find_values(tc::jsonpath::parse("$[?@ == @]"), document).size(), 1u);
    Json copy = deep_array(depth);
    EXPECT_EQ(tc::jsonpath::update(tc::jsonpath::parse("$..x"), copy, 2), 1u);
}

TEST(Limits, NestedFiltersStopAtTheWorkLimit) {
    // Every node tests every node below it, several levels over: on a chain of n nodes that
    // is about n^5 steps.
    Json document = deep_array(300);
    const auto query = tc::jsonpath::parse("$..[?@..[?@..[?@..[?@..[?@ == 7]]]]]");
    EXPECT_THROW(tc::jsonpath::find(query, document, Limits{100'000, 16}), EvaluationError);
    // The same query is fine when the document is small enough.
    EXPECT_NO_THROW(tc::jsonpath::find(query, R"([{"a": [1]}])"_oj, Limits{100'000, 16}));
    // Updates check before writing: the document is left as it was.
    const Json before = document;
    EXPECT_THROW(tc::jsonpath::update(query, document, 0, tc::jsonpath::UpdateMode::existing_only,
                                      Limits{100'000, 16}),
                 EvaluationError);
    EXPECT_EQ(document, before);
}

TEST(Limits, RegularExpressionWorkCountsTowardsTheLimit) {
    const Json document = Json::array({std::string(2'000'000, 'a')});
    const auto query = tc::jsonpath::parse("$[?match(@, '(a|b|c|d|e)*x')]");
    EXPECT_THROW(tc::jsonpath::find(query, document, Limits{1'000'000, 16}), EvaluationError);
    EXPECT_TRUE(tc::jsonpath::find(query, document, Limits{100'000'000, 16}).empty());
}

TEST(Limits, PatternsFromTheDocumentAreCompiledSafely) {
    Json document = R"({"items": ["aaa", "b"]})"_oj;
    document["patterns"] = Json::array({std::string(5000, '(') + "a" + std::string(5000, ')'), "a{1000}{1000}", "a+"});
    EXPECT_EQ(paths_of("$.items[?match(@, $.patterns[0])]", document), std::vector<std::string>{});
    EXPECT_EQ(paths_of("$.items[?match(@, $.patterns[1])]", document), std::vector<std::string>{});
    EXPECT_EQ(paths_of("$.items[?match(@, $.patterns[2])]", document), std::vector<std::string>{"$['items'][0]"});
}

}  // namespace
