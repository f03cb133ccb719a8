// Writing a value at the selected locations.
#include <algorithm>
#include <unordered_set>

#include "utils/jsonpath/evaluator.hpp"

namespace tc::jsonpath {

namespace {

// For a singular query that selected nothing: append the final member when its parent
// exists and is an object.
std::size_t create_missing_member(const detail::PathQuery& query, Json& document, const Json& value) {
    if (!query.singular || query.segments.empty()) return 0;
    const detail::Selector& last = query.segments.back().selectors.front();
    if (last.kind != detail::Selector::Kind::name) return 0;
    // The document is ours to change: the const view only served the lookup.
    Json* parent = const_cast<Json*>(detail::resolve_singular(query, document, document, query.segments.size() - 1));
    if (parent == nullptr || !parent->is_object()) return 0;
    (*parent)[last.name] = value;  // appended after the existing members
    return 1;
}

}  // namespace

std::size_t update(const Query& query, Json& document, const Json& new_value, UpdateMode mode, const Limits& limits) {
    const Json value = new_value;  // it may live inside a location about to be overwritten
    const detail::PathQuery& root = detail::ast_of(query).root;
    detail::Context context(document, limits);
    detail::PathArena arena;
    auto locations = detail::evaluate<true>(root, {detail::Location<true>{&document, 0}}, context, &arena);

    if (locations.empty()) {
        return mode == UpdateMode::create_missing_member ? create_missing_member(root, document, value) : 0;
    }

    // Deepest first, so that writing an ancestor (which replaces its descendants) comes after
    // every write inside it; each location once.
    std::unordered_set<const Json*> seen;
    std::erase_if(locations, [&](const auto& location) { return !seen.insert(location.value).second; });
    std::stable_sort(locations.begin(), locations.end(), [&](const auto& a, const auto& b) {
        return arena.steps[a.step].depth > arena.steps[b.step].depth;
    });
    for (const auto& location : locations) {
        // Locations point into `document`, which is not const.
        *const_cast<Json*>(location.value) = value;
    }
    return locations.size();
}

}  // namespace tc::jsonpath
