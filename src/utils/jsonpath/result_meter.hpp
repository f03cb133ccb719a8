#pragma once
// The bounds of a result (ResultLimits), applied to each node the last segment of a query
// selects, and the sizes they count.
#include <cstddef>
#include <cstdint>

#include "utils/jsonpath/normalized_path.hpp"

namespace tc::jsonpath::detail {

// Thrown by ResultMeter::admit when the result already holds max_nodes: ends the evaluation.
struct ResultFull {};

class ResultMeter {
public:
    enum class Measure : std::uint8_t { values, paths };

    // `arena` holds the paths to measure (Measure::paths only).
    ResultMeter(const ResultLimits& limits, Measure measure, const PathArena* arena)
        : limits_(limits), measure_(measure), arena_(arena) {}

    // Called before a node joins a result of `count` nodes. Throws ResultFull, or
    // ResultTooLarge when the result's text would pass max_bytes.
    void admit(const Json& value, std::uint32_t step, std::size_t count);

    bool truncated() const { return truncated_; }

private:
    const ResultLimits& limits_;
    Measure measure_;
    const PathArena* arena_;
    std::uint64_t bytes_ = 0;
    bool truncated_ = false;
};

// Bytes of the compact JSON text of `value` (floats laid out as 1.0, 1e-05, 1e+16), counted
// only until they pass `stop_above`: the cost is bounded by that, not by the value.
std::uint64_t compact_json_size(const Json& value, std::uint64_t stop_above);

// Bytes of normalized_path(arena, step).
std::uint64_t normalized_path_size(const PathArena& arena, std::uint32_t step);

}  // namespace tc::jsonpath::detail
