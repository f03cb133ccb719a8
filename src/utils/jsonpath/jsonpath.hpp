#pragma once
// JSONPath queries over ordered JSON documents: compile an expression, list the nodes it
// selects with their normalized paths, and write a value at every selected location.
//
// The full query language is supported: names (dot and bracket form), wildcards, indexes,
// slices, selector lists, descendant segments, and filters with comparisons, logical
// operators, existence tests, and the functions length, count, match, search and value.
// match/search take I-Regexp patterns and run them on a linear-time matcher.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tc::jsonpath {

using Json = nlohmann::ordered_json;

class Query;

namespace detail {
struct QueryAst;
struct PathArena;
const QueryAst& ast_of(const Query& query);
class NodeFactory;
}  // namespace detail

// Base of every error of this module.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A malformed or ill-typed expression. what() reads "<reason> at position <n>".
class ParseError : public Error {
public:
    ParseError(std::size_t position, std::string reason);
    // Offset in bytes from the start of the expression.
    std::size_t position() const noexcept { return position_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::size_t position_;
    std::string reason_;
};

// A query that would need more work than its limit allows (see Limits).
class EvaluationError : public Error {
public:
    using Error::Error;
};

// A result that would pass ResultLimits::max_bytes; nothing of it is returned.
class ResultTooLarge : public Error {
public:
    using Error::Error;
};

// Expressions nested deeper than this (parentheses, function calls, filters within filters)
// are refused when parsed. Patterns of match/search nested too deeply never match.
inline constexpr int MAX_NESTING = 64;

// Bounds the work of one find or update so that nested filters and descendant searches
// cannot run away on a large document. One unit is roughly one node visited or one
// character stepped through by a regular expression. The limit is
// max(work_floor, work_per_node * number of nodes in the document); the document is only
// counted when the floor is exceeded, so cheap queries never pay for it.
struct Limits {
    std::uint64_t work_floor = 2'000'000;
    std::uint64_t work_per_node = 32;
};

// Bounds on the result of one find, checked as the query's last segment selects each node,
// so that a result past them is never built.
struct ResultLimits {
    // After this many nodes the evaluation stops: the result holds them and is marked truncated.
    std::size_t max_nodes = std::numeric_limits<std::size_t>::max();
    // The most bytes the result's text may take, or ResultTooLarge: for values, each one's
    // compact JSON and a separator; for paths, each normalized path with two quotes and a
    // separator.
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

// A compiled expression. Cheap to copy; immutable, so one Query may be used by several
// threads at once.
class Query {
public:
    // The query "$" (the whole document).
    Query();

    // The expression as given to parse().
    const std::string& text() const;
    // True when the query selects at most one node: only names and indexes, one per segment.
    bool is_singular() const;

private:
    friend Query parse(std::string_view expression);
    friend const detail::QueryAst& detail::ast_of(const Query& query);
    std::shared_ptr<const detail::QueryAst> ast_;
};

// Compiles an expression. Throws ParseError naming the position and the reason.
Query parse(std::string_view expression);

using PathElement = std::variant<std::string, std::size_t>;

// The leading segments of a query that each select one member by name or one array element by
// a non-negative index, as names and indexes: $.a['b'][0] of $.a['b'][0].*.c.
struct SingularPrefix {
    std::vector<PathElement> elements;
    bool whole = false;  // the query has no other segment
};
SingularPrefix singular_prefix(const Query& query);

// One selected node. Valid while the document it came from is neither changed nor destroyed.
class Node {
public:
    const Json& value() const { return *value_; }
    // The location as the canonical path text, e.g. $['a'][0] (names in single quotes,
    // with the minimal escapes).
    std::string normalized_path() const;
    // The location as member names and array indexes, from the root down.
    std::vector<PathElement> path_elements() const;

private:
    friend class detail::NodeFactory;
    const Json* value_ = nullptr;
    std::shared_ptr<const detail::PathArena> arena_;
    std::uint32_t step_ = 0;
};

// Every node the query selects, in the order the query language defines (document order for
// members and elements; duplicates kept). Throws EvaluationError when the work limit is hit.
std::vector<Node> find(const Query& query, const Json& document, const Limits& limits = {});

// The selected values only: faster than find() when the paths are not needed.
std::vector<const Json*> find_values(const Query& query, const Json& document,
                                     const Limits& limits = {});

template <class T>
struct BoundedResult {
    std::vector<T> items;
    bool truncated = false;  // the query selected more than ResultLimits::max_nodes
};

// find_values() and the normalized paths of find(), within `bounds`. Throw ResultTooLarge past
// bounds.max_bytes, EvaluationError at the work limit.
BoundedResult<const Json*> find_values_within(const Query& query, const Json& document, const ResultLimits& bounds,
                                              const Limits& limits = {});
BoundedResult<std::string> find_paths_within(const Query& query, const Json& document, const ResultLimits& bounds,
                                             const Limits& limits = {});

enum class UpdateMode {
    // Write only where the query selects something.
    existing_only,
    // As existing_only; besides, when the query is singular, selects nothing, ends in a member
    // name and the parent it names exists and is an object, append that member. Array
    // elements past the end are never created.
    create_missing_member,
};

// Writes `value` at every location the query selects, in place and keeping member order.
// Returns the number of distinct locations written. A location inside another selected
// location is written first, then overwritten with its ancestor. Throws EvaluationError
// when the work limit is hit (the document is then unchanged).
std::size_t update(const Query& query, Json& document, const Json& value,
                   UpdateMode mode = UpdateMode::existing_only, const Limits& limits = {});

}  // namespace tc::jsonpath
