#pragma once
// The compiled form of a query: segments of selectors, and filter expressions as trees.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/jsonpath/functions.hpp"
#include "utils/jsonpath/iregexp.hpp"
#include "utils/jsonpath/jsonpath.hpp"

namespace tc::jsonpath::detail {

struct Expr;

struct Slice {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::int64_t step = 1;
};

struct Selector {
    enum class Kind : std::uint8_t { name, wildcard, index, slice, filter };
    Kind kind = Kind::wildcard;
    std::string name;
    std::int64_t index = 0;
    Slice slice;
    std::unique_ptr<Expr> filter;  // a logical expression
};

struct Segment {
    bool descendant = false;
    std::vector<Selector> selectors;
};

struct PathQuery {
    bool absolute = true;  // starts at $ rather than @
    std::vector<Segment> segments;
    // Only child segments with one name or index selector each.
    bool singular = true;
};

enum class CompareOp : std::uint8_t { eq, ne, lt, le, gt, ge };

struct Expr {
    enum class Kind : std::uint8_t {
        literal,      // a JSON value written in the expression
        query,        // a path from @ or $
        function,     // a call of one of the built-in functions
        logical_not,  // operands[0]
        logical_and,  // all operands
        logical_or,   // any operand
        compare,      // operands[0] op operands[1]
        exists,       // operands[0] (a query or a function returning nodes) is not empty
    };
    Kind kind = Kind::literal;
    ExprType type = ExprType::logical;
    CompareOp op = CompareOp::eq;
    FunctionId function = FunctionId::length;
    Json literal;
    std::unique_ptr<PathQuery> query;
    std::vector<Expr> operands;
    // For match/search with a pattern written as a literal: compiled once at parse time
    // (null when the pattern is not a valid I-Regexp, which then never matches).
    std::shared_ptr<const iregexp::Regex> regex;
    bool regex_is_literal = false;
};

struct QueryAst {
    std::string text;
    PathQuery root;
};

}  // namespace tc::jsonpath::detail
