/*
 * Charges evaluation work against a budget that starts at the floor from Limits and may, once per
 * evaluation, be raised to work_per_node times the document's node count. count_nodes walks the
 * document with an explicit stack. Both overflow and raise_or_throw go through raise_limit, so the
 * second exhaustion throws EvaluationError.
 */
#include "utils/jsonpath/work_budget.hpp"

#include <algorithm>
#include <vector>

namespace tc::jsonpath::detail {
namespace {

[[noreturn]] void throw_exhausted() {
    throw EvaluationError("query needs more work than allowed for this document");
}

}  // namespace

std::uint64_t count_nodes(const Json& root) {
    std::uint64_t count = 0;
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        ++count;
        if (value->is_structured()) {
            for (const Json& child : *value) pending.push_back(&child);
        }
    }
    return count;
}

bool WorkBudget::raise_limit() {
    if (raised_) return false;
    raised_ = true;
    const std::uint64_t nodes = count_nodes(root_);
    const std::uint64_t limit = std::max(limits_.work_floor, limits_.work_per_node * nodes);
    // Work already charged under the floor is kept when the limit is raised: with floor 1000,
    // remaining 100 and a new limit of 5000, remaining becomes 5000 - 900 = 4100.
    const std::uint64_t spent = limits_.work_floor - remaining_;
    if (limit <= limits_.work_floor) return false;
    remaining_ = limit - spent;
    return true;
}

void WorkBudget::overflow(std::uint64_t units) {
    if (raise_limit() && units <= remaining_) {
        remaining_ -= units;
        return;
    }
    throw_exhausted();
}

bool WorkBudget::raise_or_throw() {
    if (raise_limit()) return true;
    throw_exhausted();
}

}  // namespace tc::jsonpath::detail
