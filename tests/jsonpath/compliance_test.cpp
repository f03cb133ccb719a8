// Runs the JSONPath Compliance Test Suite (kept outside the repository) against the module:
// values and normalized paths of every valid selector, refusal of every invalid one.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "utils/jsonpath/jsonpath.hpp"

namespace {

using tc::jsonpath::Json;

// Values and normalized paths in result order, kept as arrays to compare with the suite's result
// and result_paths fields.
struct Outcome {
    Json values = Json::array();
    Json paths = Json::array();
};

// Each node pushes its value and its path together, so the two arrays stay aligned by index.
Outcome run(const std::string& selector, const Json& document) {
    Outcome outcome;
    for (const auto& node : tc::jsonpath::find(tc::jsonpath::parse(selector), document)) {
        outcome.values.push_back(node.value());
        outcome.paths.push_back(node.normalized_path());
    }
    return outcome;
}

// Member order does not matter when comparing expected values.
bool same(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Empty when the case passes, else what went wrong.
std::string check_case(const Json& test) {
    const std::string selector = test.at("selector").get<std::string>();
    // An invalid case passes only when parse throws ParseError; any other exception leaves
    // check_case.
    if (test.value("invalid_selector", false)) {
        try {
            tc::jsonpath::parse(selector);
            return "accepted an invalid selector";
        } catch (const tc::jsonpath::ParseError&) {
            return {};
        }
    }
    Outcome outcome;
    // Any std::exception thrown while parsing or evaluating becomes a failure message, so the
    // remaining cases still run.
    try {
        outcome = run(selector, test.at("document"));
    } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
    }
    // "result" fixes one order; otherwise "results" lists the allowed orders, with the matching
    // "results_paths" at the same index, and one index must match both. Paths are compared
    // exactly, in order.
    if (test.contains("result")) {
        if (!same(outcome.values, test.at("result"))) return "values " + outcome.values.dump();
        if (outcome.paths != test.at("result_paths")) return "paths " + outcome.paths.dump();
        return {};
    }
    const Json& results = test.at("results");
    const Json& results_paths = test.at("results_paths");
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (same(outcome.values, results[i]) && outcome.paths == results_paths[i]) return {};
    }
    return "values " + outcome.values.dump() + " paths " + outcome.paths.dump() + " match no allowed order";
}

TEST(Compliance, PassesEveryCaseOfTheSuite) {
    const std::filesystem::path file = TC_JSONPATH_CTS_FILE;
    // Without the file the test is skipped, not failed.
    if (!std::filesystem::exists(file)) {
        GTEST_SKIP() << "needs the JSONPath compliance suite's cts.json at " << file.lexically_normal().string();
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Json suite = Json::parse(text.str());
    const Json& tests = suite.at("tests");
    ASSERT_FALSE(tests.empty());
    // EXPECT rather than ASSERT, so every failing case is reported in one run.
    for (const Json& test : tests) {
        const std::string problem = check_case(test);
        EXPECT_TRUE(problem.empty()) << test.at("name").get<std::string>() << ": "
                                     << test.at("selector").get<std::string>() << ": " << problem;
    }
}

}  // namespace
