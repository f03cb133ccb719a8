#pragma once
// The built-in filter functions and their declared types.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tc::jsonpath::detail {

// The three types of filter expressions: a JSON value (or nothing), true/false, or a list
// of nodes.
enum class ExprType : std::uint8_t { value, logical, nodes };

enum class FunctionId : std::uint8_t { length, count, match, search, value };

struct FunctionSignature {
    FunctionId id;
    std::string_view name;
    std::vector<ExprType> parameters;
    ExprType result;
};

// Null for a name that is not a known function.
const FunctionSignature* find_function(std::string_view name);
const FunctionSignature& signature_of(FunctionId id);

}  // namespace tc::jsonpath::detail
