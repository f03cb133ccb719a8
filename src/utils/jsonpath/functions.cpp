/*
 * Keeps the declared parameter and result types of the built-in filter functions in one static
 * table. The table is searched by name with a linear scan, or indexed directly by function id.
 */
#include "utils/jsonpath/functions.hpp"

#include <array>

namespace tc::jsonpath::detail {
namespace {

const std::array<FunctionSignature, 5>& signatures() {
    // Rows must stay in FunctionId declaration order, because signature_of uses the enum's numeric
    // value as the row index.
    static const std::array<FunctionSignature, 5> table{{
        {FunctionId::length, "length", {ExprType::value}, ExprType::value},
        {FunctionId::count, "count", {ExprType::nodes}, ExprType::value},
        {FunctionId::match, "match", {ExprType::value, ExprType::value}, ExprType::logical},
        {FunctionId::search, "search", {ExprType::value, ExprType::value}, ExprType::logical},
        {FunctionId::value, "value", {ExprType::nodes}, ExprType::value},
    }};
    return table;
}

}  // namespace

const FunctionSignature* find_function(std::string_view name) {
    for (const FunctionSignature& signature : signatures()) {
        if (signature.name == name) return &signature;
    }
    return nullptr;
}

const FunctionSignature& signature_of(FunctionId id) {
    return signatures()[static_cast<std::size_t>(id)];
}

}  // namespace tc::jsonpath::detail
