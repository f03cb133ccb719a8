#pragma once
// Equality and order of JSON values as filter comparisons define them.
#include "utils/jsonpath/jsonpath.hpp"
#include "utils/jsonpath/work_budget.hpp"

namespace tc::jsonpath::detail {

// Numbers are equal by value whatever their representation (1 == 1.0); objects are equal
// when they have the same members with equal values, in any order. No recursion; each pair
// of values compared costs one unit of `budget` when given.
bool json_equal(const Json& a, const Json& b, WorkBudget* budget = nullptr);

// Defined for two numbers or two strings (by code points); false for anything else.
bool json_less(const Json& a, const Json& b);

}  // namespace tc::jsonpath::detail
