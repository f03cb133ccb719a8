// Filter expressions: logical operators, comparisons, literals, queries and function calls,
// with the typing rules checked as they are read.
#include "utils/jsonpath/parser.hpp"

namespace tc::jsonpath::detail {
namespace {

// Supplies the wording for argument type mismatch messages.
const char* type_name(ExprType type) {
    switch (type) {
        case ExprType::value: return "a value";
        case ExprType::logical: return "a logical expression";
        case ExprType::nodes: return "a query";
    }
    return "";
}

// Turns a node-typed expression into a logical test that holds when it selects at least one node.
Expr wrap_exists(Expr inner) {
    inner.type = ExprType::nodes;
    Expr test;
    test.kind = Expr::Kind::exists;
    test.type = ExprType::logical;
    test.operands.push_back(std::move(inner));
    return test;
}

}  // namespace

// Precedence comes from nesting: || operands are && chains, whose operands are basic expressions.
Expr Parser::logical_or() { return or_tail(logical_and()); }

Expr Parser::logical_and() { return and_tail(basic_expr()); }

Expr Parser::or_tail(Expr first) { return chain_tail(std::move(first), Expr::Kind::logical_or, "||", &Parser::logical_and); }

Expr Parser::and_tail(Expr first) { return chain_tail(std::move(first), Expr::Kind::logical_and, "&&", &Parser::basic_expr); }

// `first`, then any number of `op operand`; a single operand stands for itself.
Expr Parser::chain_tail(Expr first, Expr::Kind kind, std::string_view op, Expr (Parser::*operand)()) {
    // a && b && c becomes one logical_and with three operands rather than nested pairs.
    Expr result;
    result.kind = kind;
    result.operands.push_back(std::move(first));
    while (true) {
        // Rewinding to before the blanks means a failed look-ahead consumes nothing.
        const std::size_t before = cursor_.position();
        cursor_.skip_blanks();
        if (!cursor_.accept(op)) {
            cursor_.reset(before);
            break;
        }
        cursor_.skip_blanks();
        result.operands.push_back((this->*operand)());
    }
    // A lone term is returned unwrapped rather than as a one-operand logical node.
    if (result.operands.size() == 1) return std::move(result.operands.front());
    return result;
}

// Without parentheses, ! applies to a single primary used as a test and no operator is looked for,
// so negating a comparison needs !(@.a == 1).
Expr Parser::basic_expr() {
    const std::size_t start = cursor_.position();
    const bool negated = cursor_.accept('!');
    if (negated) cursor_.skip_blanks();
    Expr expr;
    if (cursor_.peek() == '(') {
        enter(cursor_.position());
        cursor_.accept('(');
        cursor_.skip_blanks();
        expr = logical_or();
        cursor_.skip_blanks();
        cursor_.expect(')', "')'");
        leave();
    } else if (negated) {
        const std::size_t operand = cursor_.position();
        if (!at_primary_start()) cursor_.fail("expected a query, a function call or '(' after '!'");
        expr = as_test(primary(), operand);
    } else {
        if (!at_primary_start()) {
            cursor_.fail(cursor_.at_end() ? "unexpected end, expected a filter expression"
                                          : "expected a filter expression");
        }
        expr = continue_basic(primary(), start);
    }
    if (!negated) return expr;
    Expr result;
    result.kind = Expr::Kind::logical_not;
    result.operands.push_back(std::move(expr));
    return result;
}

// After a literal, query or function call: a comparison, or else a test of it.
Expr Parser::continue_basic(Expr left, std::size_t start) {
    const std::size_t before = cursor_.position();
    cursor_.skip_blanks();
    // Two-character operators come first so that "<=" is not read as "<" followed by "=".
    static const std::pair<std::string_view, CompareOp> operators[] = {
        {"==", CompareOp::eq}, {"!=", CompareOp::ne}, {"<=", CompareOp::le},
        {">=", CompareOp::ge}, {"<", CompareOp::lt},  {">", CompareOp::gt},
    };
    for (const auto& [text, op] : operators) {
        if (!cursor_.accept(text)) continue;
        // The left side is checked only once an operator is seen, so a non-singular query standing
        // alone remains a valid test.
        require_comparable(left, start);
        cursor_.skip_blanks();
        const std::size_t right_start = cursor_.position();
        if (!at_primary_start()) cursor_.fail("expected a literal, a singular query or a function call");
        Expr right = primary();
        require_comparable(right, right_start);
        Expr comparison;
        comparison.kind = Expr::Kind::compare;
        comparison.op = op;
        comparison.operands.push_back(std::move(left));
        comparison.operands.push_back(std::move(right));
        return comparison;
    }
    // With no operator, the skipped blanks are restored and the left side becomes a test.
    cursor_.reset(before);
    return as_test(std::move(left), start);
}

// Lowercase letters admit the words true, false and null as well as function names.
bool Parser::at_primary_start() const {
    const char c = cursor_.peek();
    return !cursor_.at_end() &&
           (c == '@' || c == '$' || c == '\'' || c == '"' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
}

// A literal, a query from @ or $, or a function call.
Expr Parser::primary() {
    Expr expr;
    const char c = cursor_.peek();
    if (c == '@' || c == '$') {
        cursor_.accept(c);
        expr.kind = Expr::Kind::query;
        expr.type = ExprType::nodes;
        expr.query = std::make_unique<PathQuery>(path_query(c == '$'));
        return expr;
    }
    expr.kind = Expr::Kind::literal;
    expr.type = ExprType::value;
    if (c == '\'' || c == '"') {
        expr.literal = cursor_.string_literal();
        return expr;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        expr.literal = cursor_.number();
        return expr;
    }
    const std::string_view word = cursor_.lowercase_word();
    // A word is a call only when '(' follows it immediately, so a blank between the name and the
    // parenthesis makes it a non-call. A literal word such as true directly followed by '(' is
    // looked up as a function.
    if (!word.empty() && cursor_.peek(word.size()) == '(') {
        return function_call(word);
    }
    if (word == "true" || word == "false" || word == "null") {
        cursor_.accept(word);
        expr.literal = word == "null" ? Json(nullptr) : Json(word == "true");
        return expr;
    }
    cursor_.fail("expected a literal, a query or a function call");
}

// Arguments are parsed in order against the parameter types. An extra argument is reported as soon
// as it starts, and too few are reported after ')', as in "takes 2 arguments".
Expr Parser::function_call(std::string_view name) {
    const std::size_t start = cursor_.position();
    const FunctionSignature* signature = find_function(name);
    if (signature == nullptr) cursor_.fail("unknown function '" + std::string(name) + "'");
    enter(start);
    cursor_.accept(name);
    cursor_.accept('(');
    Expr call;
    call.kind = Expr::Kind::function;
    call.function = signature->id;
    call.type = signature->result;
    cursor_.skip_blanks();
    if (!cursor_.accept(')')) {
        while (true) {
            const std::size_t index = call.operands.size();
            if (index >= signature->parameters.size()) {
                cursor_.fail("too many arguments for " + std::string(name) + "()");
            }
            call.operands.push_back(function_argument(signature->parameters[index], index, name));
            cursor_.skip_blanks();
            if (cursor_.accept(')')) break;
            cursor_.expect(',', "',' or ')'");
            cursor_.skip_blanks();
        }
    }
    if (call.operands.size() != signature->parameters.size()) {
        Cursor::fail_at(start, std::string(name) + "() takes " + std::to_string(signature->parameters.size()) +
                                   " argument" + (signature->parameters.size() == 1 ? "" : "s"));
    }
    leave();
    // A literal pattern is compiled once here. A non-string literal leaves regex null with
    // regex_is_literal set, so evaluation never matches and never reads the operand.
    if ((call.function == FunctionId::match || call.function == FunctionId::search) &&
        call.operands[1].kind == Expr::Kind::literal) {
        call.regex_is_literal = true;
        if (call.operands[1].literal.is_string()) {
            call.regex = iregexp::Regex::compile(call.operands[1].literal.get_ref<const std::string&>());
        }
    }
    return call;
}

Expr Parser::function_argument(ExprType parameter, std::size_t index, std::string_view function) {
    const std::size_t start = cursor_.position();
    const auto mismatch = [&](ExprType given) {
        Cursor::fail_at(start, "argument " + std::to_string(index + 1) + " of " + std::string(function) +
                                   "() must be " + type_name(parameter) + ", not " + type_name(given));
    };
    // A primary directly followed by ',' or ')' is the whole argument and is checked by kind.
    // Anything else continues as a comparison or logical chain from where the primary ended.
    if (at_primary_start()) {
        Expr expr = primary();
        const std::size_t after = cursor_.position();
        cursor_.skip_blanks();
        if (cursor_.peek() == ',' || cursor_.peek() == ')') {
            switch (expr.kind) {
                case Expr::Kind::literal:
                    if (parameter != ExprType::value) mismatch(ExprType::value);
                    return expr;
                case Expr::Kind::query:
                    // A query becomes an existence test where a logical is due and must be
                    // singular where a value is due; otherwise it keeps the parameter's type.
                    if (parameter == ExprType::logical) return wrap_exists(std::move(expr));
                    if (parameter == ExprType::value && !expr.query->singular) {
                        Cursor::fail_at(start, "argument " + std::to_string(index + 1) + " of " +
                                                   std::string(function) + "() must be a singular query");
                    }
                    expr.type = parameter;
                    return expr;
                default:  // a function call
                    if (expr.type == parameter) return expr;
                    // A node-returning function is accepted where a logical is due through an
                    // existence test.
                    if (expr.type == ExprType::nodes && parameter == ExprType::logical) {
                        return wrap_exists(std::move(expr));
                    }
                    mismatch(expr.type);
            }
        }
        cursor_.reset(after);
        // Finishes the comparison or test, then any && and || tails, so f(@.a == 1) yields a
        // logical argument.
        Expr logical = or_tail(and_tail(continue_basic(std::move(expr), start)));
        if (parameter != ExprType::logical) mismatch(ExprType::logical);
        return logical;
    }
    Expr logical = logical_or();
    if (parameter != ExprType::logical) mismatch(ExprType::logical);
    return logical;
}

// A singular query is retyped to value so the evaluator resolves a single node, and a function
// must return a value; literals always pass.
void Parser::require_comparable(Expr& expr, std::size_t start) const {
    if (expr.kind == Expr::Kind::query) {
        if (!expr.query->singular) Cursor::fail_at(start, "a query in a comparison must be singular");
        expr.type = ExprType::value;
    } else if (expr.kind == Expr::Kind::function && expr.type != ExprType::value) {
        Cursor::fail_at(start, std::string(signature_of(expr.function).name) +
                                   "() does not return a value and cannot be compared");
    }
}

// A literal alone is an error, queries and node functions become existence tests, logical
// functions stand as they are, and value functions are errors.
Expr Parser::as_test(Expr expr, std::size_t start) const {
    switch (expr.kind) {
        case Expr::Kind::literal: Cursor::fail_at(start, "a literal must be compared with something");
        case Expr::Kind::query: return wrap_exists(std::move(expr));
        default:
            if (expr.type == ExprType::logical) return expr;
            if (expr.type == ExprType::nodes) return wrap_exists(std::move(expr));
            Cursor::fail_at(start, std::string(signature_of(expr.function).name) +
                                       "() returns a value, which must be compared");
    }
}

}  // namespace tc::jsonpath::detail
