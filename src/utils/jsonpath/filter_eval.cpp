// Filter expressions and the built-in functions.
#include "utils/jsonpath/compare.hpp"
#include "utils/jsonpath/evaluator.hpp"
#include "utils/jsonpath/utf8.hpp"

namespace tc::jsonpath::detail {
namespace {

// The result of a value-typed expression: nothing, a value in the document or the query,
// or a value computed by a function.
class Value {
public:
    Value() = default;
    explicit Value(const Json* ref) : ref_(ref) {}
    explicit Value(Json owned) : owned_(std::move(owned)), has_owned_(true) {}

    // When an owned value exists, the pointer addresses this Value's own member, so it is valid
    // only while this Value lives. A default Value yields null, meaning nothing.
    const Json* get() const { return has_owned_ ? &owned_ : ref_; }

private:
    const Json* ref_ = nullptr;
    Json owned_;
    bool has_owned_ = false;
};

// Cache bound for patterns taken from the document.
constexpr std::size_t kRegexCacheSize = 64;

// Evaluates one filter against one candidate. A new instance is made per test_filter call, so
// scratch_ never carries over between candidates.
class FilterEvaluator {
public:
    FilterEvaluator(const Json& current, Context& context) : current_(current), context_(context) {}

    bool logical(const Expr& expr) {
        switch (expr.kind) {
            // And and or stop at the first deciding operand, so later operands spend no budget and
            // run no queries.
            case Expr::Kind::logical_not: return !logical(expr.operands[0]);
            case Expr::Kind::logical_and:
                for (const Expr& operand : expr.operands) {
                    if (!logical(operand)) return false;
                }
                return true;
            case Expr::Kind::logical_or:
                for (const Expr& operand : expr.operands) {
                    if (logical(operand)) return true;
                }
                return false;
            case Expr::Kind::compare:
                // The two Value temporaries live until the end of this full expression, so
                // pointers into their owned results stay valid throughout compare.
                return compare(expr.op, value(expr.operands[0]).get(), value(expr.operands[1]).get());
            case Expr::Kind::exists: return exists(expr.operands[0]);
            case Expr::Kind::function: return regex_function(expr);
            default: return false;  // the parser lets no other kind stand where a logical is due
        }
    }

private:
    // Nothing (a null pointer) equals only nothing, and any ordering involving nothing is false.
    // So <= with nothing holds only when both sides are nothing. For 1 <= "1", both less and equal
    // are false.
    bool compare(CompareOp op, const Json* a, const Json* b) {
        const auto equal = [&] {
            return a == nullptr || b == nullptr ? a == b : json_equal(*a, *b, &context_.budget);
        };
        const auto less = [](const Json* x, const Json* y) { return x != nullptr && y != nullptr && json_less(*x, *y); };
        switch (op) {
            case CompareOp::eq: return equal();
            case CompareOp::ne: return !equal();
            case CompareOp::lt: return less(a, b);
            case CompareOp::le: return less(a, b) || equal();
            case CompareOp::gt: return less(b, a);
            case CompareOp::ge: return less(b, a) || equal();
        }
        return false;
    }

    // A singular query is resolved directly without building a node list; every other query and
    // any node-typed function goes through nodes.
    bool exists(const Expr& expr) {
        if (expr.kind != Expr::Kind::query) return !nodes(expr).empty();
        if (expr.query->singular) return resolve_singular(*expr.query, current_, context_.root) != nullptr;
        return !nodes(expr).empty();
    }

    // Valid until the next call.
    const std::vector<const Json*>& nodes(const Expr& expr) {
        // Only queries are node-typed among the built-in functions' arguments and results.
        const PathQuery& query = *expr.query;
        if (!query.absolute) {
            scratch_ = select_nodes(query, current_, context_);
            return scratch_;
        }
        // Results are keyed by the query's address and shared by every candidate and filter of one
        // evaluation, since a $ query ignores @.
        const auto [it, inserted] = context_.absolute_results.try_emplace(&query);
        std::vector<const Json*>& cached = it->second;  // stays valid while the map grows
        if (inserted) cached = select_nodes(query, current_, context_);
        return cached;
    }

    Value value(const Expr& expr) {
        switch (expr.kind) {
            case Expr::Kind::literal: return Value(&expr.literal);
            case Expr::Kind::query: return Value(resolve_singular(*expr.query, current_, context_.root));
            case Expr::Kind::function: return value_function(expr);
            default: return Value();
        }
    }

    Value value_function(const Expr& call) {
        switch (call.function) {
            // Strings count through utf8::length, and arrays and objects count their elements. Any
            // other type, or nothing, gives nothing.
            case FunctionId::length: {
                const Value argument = value(call.operands[0]);
                const Json* v = argument.get();
                if (v == nullptr) return Value();
                if (v->is_string()) return Value(Json(utf8::length(v->get_ref<const std::string&>())));
                if (v->is_array() || v->is_object()) return Value(Json(v->size()));
                return Value();
            }
            case FunctionId::count: return Value(Json(nodes(call.operands[0]).size()));
            case FunctionId::value: {
                const Expr& argument = call.operands[0];
                // A non-singular query yields its node only when it selects exactly one; zero or
                // several nodes give nothing.
                if (argument.query->singular) return Value(resolve_singular(*argument.query, current_, context_.root));
                const auto& selected = nodes(argument);
                return selected.size() == 1 ? Value(selected.front()) : Value();
            }
            default: return Value();
        }
    }

    bool regex_function(const Expr& call) {
        const Value subject = value(call.operands[0]);
        const Json* text = subject.get();
        if (text == nullptr || !text->is_string()) return false;
        const iregexp::Regex* regex = call.regex.get();
        if (!call.regex_is_literal) {
            const Value pattern = value(call.operands[1]);
            const Json* p = pattern.get();
            if (p == nullptr || !p->is_string()) return false;
            regex = cached_regex(p->get_ref<const std::string&>());
        }
        if (regex == nullptr) return false;  // not a valid pattern: never matches
        const bool whole = call.function == FunctionId::match;
        // After an over-budget outcome the run is repeated once budget.raise_or_throw() returns.
        // The loop ends only with a match or no-match outcome, or if that call throws.
        while (true) {
            switch (regex->run(text->get_ref<const std::string&>(), whole, context_.budget.remaining())) {
                case iregexp::Regex::Outcome::match: return true;
                case iregexp::Regex::Outcome::no_match: return false;
                case iregexp::Regex::Outcome::over_budget: context_.budget.raise_or_throw(); break;
            }
        }
    }

    // The cache is emptied entirely when it reaches 64 entries, so it never holds more. Compiling
    // charges the pattern's length, and whatever compile returns is cached, a null result
    // included.
    const iregexp::Regex* cached_regex(const std::string& pattern) {
        auto& cache = context_.regex_cache;
        if (const auto it = cache.find(pattern); it != cache.end()) return it->second.get();
        if (cache.size() >= kRegexCacheSize) cache.clear();
        context_.budget.charge(pattern.size());
        return cache.emplace(pattern, iregexp::Regex::compile(pattern)).first->second.get();
    }

    const Json& current_;
    Context& context_;
    std::vector<const Json*> scratch_;
};

}  // namespace

// A fresh evaluator per candidate binds @ to that candidate while sharing the context's caches and
// budget.
bool test_filter(const Expr& expr, const Json& current, Context& context) {
    return FilterEvaluator(current, context).logical(expr);
}

}  // namespace tc::jsonpath::detail
