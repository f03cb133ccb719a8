#pragma once
// Recursive-descent parser of the query language. Recursion is bounded by MAX_NESTING.
#include <string_view>

#include "utils/jsonpath/ast.hpp"
#include "utils/jsonpath/lexer.hpp"

namespace tc::jsonpath::detail {

class Parser {
public:
    explicit Parser(std::string_view text) : cursor_(text) {}

    // The whole text as one query from $; nothing may follow it (not even blanks).
    PathQuery parse_query();

private:
    // Queries and selectors (parser.cpp).
    PathQuery path_query(bool absolute);
    bool at_segment_start() const;
    Segment segment();
    void bracketed_selection(Segment& segment);
    Selector selector();
    Selector index_or_slice();

    // Filter expressions (filter_parser.cpp).
    Expr logical_or();
    Expr logical_and();
    Expr basic_expr();
    Expr continue_basic(Expr primary, std::size_t start);
    Expr or_tail(Expr first);
    Expr and_tail(Expr first);
    Expr chain_tail(Expr first, Expr::Kind kind, std::string_view op, Expr (Parser::*operand)());
    Expr primary();
    bool at_primary_start() const;
    Expr function_call(std::string_view name);
    Expr function_argument(ExprType parameter, std::size_t index, std::string_view function);
    void require_comparable(Expr& expr, std::size_t start) const;
    Expr as_test(Expr expr, std::size_t start) const;

    void enter(std::size_t position);
    void leave() { --depth_; }

    Cursor cursor_;
    int depth_ = 0;
};

}  // namespace tc::jsonpath::detail
