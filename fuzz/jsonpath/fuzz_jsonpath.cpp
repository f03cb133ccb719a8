// libFuzzer target for the JSONPath parser, evaluator, updater and regular expressions.
//
// The first byte picks what the rest is:
//   0: an expression, run against a fixed document;
//   1: an expression, a newline, then a JSON document;
//   2: an I-Regexp pattern, a newline, then an input for match and search.
// Besides "no crash", it checks that every normalized path it gets back is a singular query
// that selects exactly that node again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/jsonpath/iregexp.hpp"
#include "utils/jsonpath/jsonpath.hpp"

namespace {

using tc::jsonpath::Json;

const Json& fixed_document() {
    static const Json document = Json::parse(R"({
      "store": {"book": [{"title": "Ж x", "price": 8.95, "tags": ["a", "b"]},
                         {"title": "a'b\\c", "price": 12, "isbn": null}],
                "bicycle": {"color": "red", "price": 399}},
      "": [[], {}, [[1, 2], [3]], -0.5, 1e300, true, false, "\u0007\n"],
      "regex": "[a-c]+", "n": 9007199254740991})");
    return document;
}

constexpr tc::jsonpath::Limits kLimits{200'000, 16};

[[noreturn]] void fail() { std::abort(); }

void check_paths_select_their_nodes(const std::vector<tc::jsonpath::Node>& nodes, const Json& document) {
    std::size_t checked = 0;
    for (const auto& node : nodes) {
        if (++checked > 16) break;
        const auto again = tc::jsonpath::parse(node.normalized_path());
        if (!again.is_singular()) fail();
        const auto found = tc::jsonpath::find(again, document, kLimits);
        if (found.size() != 1 || &found[0].value() != &node.value()) fail();
    }
}

void run_query(std::string_view expression, const Json& document) {
    tc::jsonpath::Query query;
    try {
        query = tc::jsonpath::parse(expression);
    } catch (const tc::jsonpath::ParseError&) {
        return;
    }
    try {
        const auto nodes = tc::jsonpath::find(query, document, kLimits);
        if (tc::jsonpath::find_values(query, document, kLimits).size() != nodes.size()) fail();
        if (query.is_singular() && nodes.size() > 1) fail();
        if (tc::jsonpath::singular_prefix(query).whole && !query.is_singular()) fail();
        // A bounded result is the unbounded one cut short.
        tc::jsonpath::ResultLimits bounds;
        bounds.max_nodes = 3;
        const auto bounded = tc::jsonpath::find_values_within(query, document, bounds, kLimits);
        if (bounded.items.size() != std::min<std::size_t>(3, nodes.size()) || bounded.truncated != (nodes.size() > 3)) {
            fail();
        }
        for (std::size_t i = 0; i < bounded.items.size(); ++i) {
            if (bounded.items[i] != &nodes[i].value()) fail();
        }
        check_paths_select_their_nodes(nodes, document);
        Json copy = document;
        const std::size_t written = tc::jsonpath::update(query, copy, Json("*"),
                                                          tc::jsonpath::UpdateMode::create_missing_member, kLimits);
        if (written > nodes.size() + 1) fail();
    } catch (const tc::jsonpath::EvaluationError&) {
    }
}

void run_regex(std::string_view pattern, std::string_view input) {
    const auto regex = tc::jsonpath::iregexp::Regex::compile(pattern);
    if (regex == nullptr) return;
    std::uint64_t budget = 1'000'000;
    const auto whole = regex->run(input, true, budget);
    const auto part = regex->run(input, false, budget);
    using Outcome = tc::jsonpath::iregexp::Regex::Outcome;
    // A whole match is also a match of a part.
    if (whole == Outcome::match && part == Outcome::no_match) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t newline = text.find('\n');
    const std::string_view head = text.substr(0, newline);
    const std::string_view tail = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    switch (data[0] % 3) {
        case 0: run_query(text, fixed_document()); break;
        case 1: {
            // Inputs are short (-max_len), so documents stay shallow enough to copy.
            const Json document = Json::parse(tail, nullptr, false);
            if (document.is_discarded()) return 0;
            run_query(head, document);
            break;
        }
        default: run_regex(head, tail); break;
    }
    return 0;
}
