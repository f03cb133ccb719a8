/*
 * Decides equality and ordering of JSON values for filter comparisons. Numbers compare by value
 * across signed, unsigned and floating representations, using long double whenever the two
 * representations differ. json_equal walks both trees with an explicit stack of node pairs instead
 * of recursion. It charges the optional budget once per pair that is not the same node, and pairs
 * object members by sorting each side's names. json_less orders only a pair of numbers or a pair
 * of strings.
 */
#include "utils/jsonpath/compare.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tc::jsonpath::detail {
namespace {

// long double holds every int64, uint64 and double exactly on the platforms we build for,
// so mixed comparisons are exact.
long double as_long_double(const Json& number) {
    // The getter matching the stored kind is used, so no value is read through a different
    // representation; callers pass only numbers, so the default case handles floating values.
    switch (number.type()) {
        case Json::value_t::number_integer: return static_cast<long double>(number.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<long double>(number.get<std::uint64_t>());
        default: return static_cast<long double>(number.get<double>());
    }
}

bool numbers_equal(const Json& a, const Json& b) {
    // Two integers of the same signedness compare with the library's own operator. Mixed
    // signedness or any float goes to long double, so 1 and 1.0 compare as 1.0L == 1.0L and are
    // equal.
    if (a.is_number_integer() && b.is_number_integer()) {
        // Both signed or unsigned 64-bit: compare without conversion.
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    }
    return as_long_double(a) == as_long_double(b);
}

using Member = std::pair<const std::string, Json>;

// Sorting by name makes the pairing independent of storage order. The pointers refer into the
// object itself and are usable only while it is unchanged.
std::vector<const Member*> sorted_members(const Json& object) {
    std::vector<const Member*> members;
    members.reserve(object.size());
    for (const auto& member : object.get_ref<const Json::object_t&>()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const Member* x, const Member* y) { return x->first < y->first; });
    return members;
}

}  // namespace

bool json_equal(const Json& first, const Json& second, WorkBudget* budget) {
    // A child pair is pushed only after its parents matched in type and size. The first difference
    // popped returns false, whatever order the stack yields.
    std::vector<std::pair<const Json*, const Json*>> pending{{&first, &second}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        // Identical nodes are skipped before charging, so comparing a value with itself costs
        // nothing.
        if (a == b) continue;  // the same node
        if (budget != nullptr) budget->charge(1);
        // Numbers are handled before the type test because integer, unsigned and float are
        // distinct types that may still be equal.
        if (a->is_number() && b->is_number()) {
            if (!numbers_equal(*a, *b)) return false;
            continue;
        }
        if (a->type() != b->type()) return false;
        switch (a->type()) {
            case Json::value_t::array:
                if (a->size() != b->size()) return false;
                for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &(*b)[i]);
                break;
            case Json::value_t::object: {
                if (a->size() != b->size()) return false;
                // With equal sizes, matching sorted names index by index proves the same key set;
                // {a,b} against {a,c} fails at index 1.
                const auto left = sorted_members(*a);
                const auto right = sorted_members(*b);
                for (std::size_t i = 0; i < left.size(); ++i) {
                    if (left[i]->first != right[i]->first) return false;
                    pending.emplace_back(&left[i]->second, &right[i]->second);
                }
                break;
            }
            case Json::value_t::string:
                if (a->get_ref<const std::string&>() != b->get_ref<const std::string&>()) return false;
                break;
            case Json::value_t::boolean:
                if (a->get<bool>() != b->get<bool>()) return false;
                break;
            case Json::value_t::null:
            // Once the types match, there is nothing further to compare for these kinds.
            case Json::value_t::discarded: break;
            default:
                if (*a != *b) return false;  // binary values, which JSON text never yields
                break;
        }
    }
    return true;
}

// Uses the same representation rule as numbers_equal. Mixed or other types give false both ways,
// so 1 < "1" and "1" < 1 are both false.
bool json_less(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_integer() && b.is_number_integer() && a.is_number_unsigned() == b.is_number_unsigned()) {
            return a < b;
        }
        return as_long_double(a) < as_long_double(b);
    }
    if (a.is_string() && b.is_string()) {
        // Byte order of UTF-8 is code point order.
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    }
    return false;
}

}  // namespace tc::jsonpath::detail
