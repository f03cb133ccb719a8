// The public entry points: parse, find, and the Query and Node types.
#include "utils/jsonpath/jsonpath.hpp"

#include "utils/jsonpath/evaluator.hpp"
#include "utils/jsonpath/parser.hpp"

namespace tc::jsonpath {

namespace detail {

// Query declares this function a friend, which gives the module's internals the syntax tree
// without a public accessor.
const QueryAst& ast_of(const Query& query) { return *query.ast_; }

// The only friend of Node that sets its fields. Sharing the arena keeps the recorded path steps
// alive as long as any node refers to them.
class NodeFactory {
public:
    static Node make(const Json* value, std::shared_ptr<const PathArena> arena, std::uint32_t step) {
        Node node;
        node.value_ = value;
        node.arena_ = std::move(arena);
        node.step_ = step;
        return node;
    }
};

}  // namespace detail

ParseError::ParseError(std::size_t position, std::string reason)
    : Error(reason + " at position " + std::to_string(position)), position_(position), reason_(std::move(reason)) {}

// Every default-constructed Query shares one syntax tree, built on first use, whose text is '$'
// and whose root is default-constructed.
Query::Query() {
    static const auto root_only = [] {
        auto ast = std::make_shared<detail::QueryAst>();
        ast->text.push_back('$');  // (assigning a literal trips a g++ 12 false warning)
        return std::shared_ptr<const detail::QueryAst>(std::move(ast));
    }();
    ast_ = root_only;
}

const std::string& Query::text() const { return ast_->text; }

bool Query::is_singular() const { return ast_->root.singular; }

// UTF-8 is checked before parsing. The text is stored with the tree, so text() returns the
// expression exactly as given.
Query parse(std::string_view expression) {
    detail::check_utf8(expression);
    auto ast = std::make_shared<detail::QueryAst>();
    ast->text = std::string(expression);
    ast->root = detail::Parser(expression).parse_query();
    Query query;
    query.ast_ = std::move(ast);
    return query;
}

std::string Node::normalized_path() const { return detail::normalized_path(*arena_, step_); }

std::vector<PathElement> Node::path_elements() const { return detail::path_elements(*arena_, step_); }

// Evaluation starts at the document with path step 0 and records steps in a fresh arena. All
// returned nodes share that arena, so their paths stay readable after find returns.
std::vector<Node> find(const Query& query, const Json& document, const Limits& limits) {
    detail::Context context(document, limits);
    auto arena = std::make_shared<detail::PathArena>();
    const auto locations =
        detail::evaluate<true>(detail::ast_of(query).root, {detail::Location<true>{&document, 0}}, context, arena.get());
    std::vector<Node> nodes;
    nodes.reserve(locations.size());
    for (const auto& location : locations) nodes.push_back(detail::NodeFactory::make(location.value, arena, location.step));
    return nodes;
}

// Goes through select_nodes without an arena, so no path steps are recorded.
std::vector<const Json*> find_values(const Query& query, const Json& document, const Limits& limits) {
    detail::Context context(document, limits);
    return detail::select_nodes(detail::ast_of(query).root, document, context);
}

// Stops at the first descendant segment, the first segment with several selectors, or the first
// selector that is neither a name nor a non-negative index. whole is set only when every segment
// passed. For example, $.a[-1].b yields ['a'] with whole false.
SingularPrefix singular_prefix(const Query& query) {
    SingularPrefix prefix;
    for (const detail::Segment& segment : detail::ast_of(query).root.segments) {
        if (segment.descendant || segment.selectors.size() != 1) return prefix;
        const detail::Selector& selector = segment.selectors.front();
        if (selector.kind == detail::Selector::Kind::name) {
            prefix.elements.emplace_back(std::in_place_type<std::string>, selector.name);
        } else if (selector.kind == detail::Selector::Kind::index && selector.index >= 0) {
            prefix.elements.emplace_back(std::in_place_type<std::size_t>, static_cast<std::size_t>(selector.index));
        } else {
            return prefix;
        }
    }
    prefix.whole = true;
    return prefix;
}

// Evaluates without path tracking (evaluate<false>, null arena). The meter gets the bounds and
// measures values, and its truncated flag is copied into the result.
BoundedResult<const Json*> find_values_within(const Query& query, const Json& document, const ResultLimits& bounds,
                                              const Limits& limits) {
    detail::Context context(document, limits);
    detail::ResultMeter meter(bounds, detail::ResultMeter::Measure::values, nullptr);
    const auto locations = detail::evaluate<false>(detail::ast_of(query).root, {detail::Location<false>{&document}},
                                                   context, nullptr, &meter);
    BoundedResult<const Json*> result;
    result.items.reserve(locations.size());
    for (const auto& location : locations) result.items.push_back(location.value);
    result.truncated = meter.truncated();
    return result;
}

// The arena lives only for this call, since paths become strings before returning. The meter is
// given the arena so it can measure paths.
BoundedResult<std::string> find_paths_within(const Query& query, const Json& document, const ResultLimits& bounds,
                                             const Limits& limits) {
    detail::Context context(document, limits);
    detail::PathArena arena;
    detail::ResultMeter meter(bounds, detail::ResultMeter::Measure::paths, &arena);
    const auto locations = detail::evaluate<true>(detail::ast_of(query).root,
                                                  {detail::Location<true>{&document, 0}}, context, &arena, &meter);
    BoundedResult<std::string> result;
    result.items.reserve(locations.size());
    for (const auto& location : locations) result.items.push_back(detail::normalized_path(arena, location.step));
    result.truncated = meter.truncated();
    return result;
}

}  // namespace tc::jsonpath
