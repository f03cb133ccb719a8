#pragma once
// The work limit of one evaluation (see Limits in jsonpath.hpp).
#include <cstdint>

#include "utils/jsonpath/jsonpath.hpp"

namespace tc::jsonpath::detail {

class WorkBudget {
public:
    WorkBudget(const Json& root, const Limits& limits)
        : root_(root), limits_(limits), remaining_(limits.work_floor) {}

    void charge(std::uint64_t units) {
        if (units <= remaining_) {
            remaining_ -= units;
        } else {
            overflow(units);
        }
    }

    // For work that draws on the budget itself (regular expressions).
    std::uint64_t& remaining() { return remaining_; }
    // Called when such work ran out: true when the limit could be raised (retry the work),
    // otherwise throws EvaluationError.
    bool raise_or_throw();

private:
    void overflow(std::uint64_t units);
    bool raise_limit();

    const Json& root_;
    Limits limits_;
    std::uint64_t remaining_;
    bool raised_ = false;
};

// Number of values in a document, containers included (without recursion).
std::uint64_t count_nodes(const Json& root);

}  // namespace tc::jsonpath::detail
