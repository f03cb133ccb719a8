#pragma once
// Evaluation of queries: segments applied one after another to a list of nodes, descendant
// segments walked with an explicit stack, and filters evaluated per candidate.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/jsonpath/ast.hpp"
#include "utils/jsonpath/normalized_path.hpp"
#include "utils/jsonpath/result_meter.hpp"
#include "utils/jsonpath/work_budget.hpp"

namespace tc::jsonpath::detail {

// State shared by everything one find/update evaluates.
struct Context {
    Context(const Json& root_value, const Limits& limits) : root(root_value), budget(root_value, limits) {}

    const Json& root;
    WorkBudget budget;
    // Queries from $ inside filters give the same nodes for every candidate: computed once.
    std::unordered_map<const PathQuery*, std::vector<const Json*>> absolute_results;
    // Patterns that come from the document rather than the expression.
    std::unordered_map<std::string, std::shared_ptr<const iregexp::Regex>> regex_cache;
};

// A node while evaluating: its value, and where it is when paths are wanted.
template <bool TrackPaths>
struct Location;

template <>
struct Location<false> {
    const Json* value;
};

template <>
struct Location<true> {
    const Json* value;
    std::uint32_t step;  // in the PathArena
};

// Applies the segments of `query` to `start` and returns the resulting nodes. With a meter,
// each node of the result is admitted by it as it is selected; a full result ends the
// evaluation early.
template <bool TrackPaths>
std::vector<Location<TrackPaths>> evaluate(const PathQuery& query, std::vector<Location<TrackPaths>> start,
                                           Context& context, PathArena* arena, ResultMeter* meter = nullptr);

// The nodes a query inside a filter selects, with `current` as @.
std::vector<const Json*> select_nodes(const PathQuery& query, const Json& current, Context& context);

// Resolves a singular query, or its first `segment_count` segments; null when it selects nothing.
const Json* resolve_singular(const PathQuery& query, const Json& current, const Json& root,
                             std::size_t segment_count = static_cast<std::size_t>(-1));

// Whether `current` passes the filter expression.
bool test_filter(const Expr& expr, const Json& current, Context& context);

}  // namespace tc::jsonpath::detail
