#pragma once
// Locations of selected nodes, kept as a tree of steps shared by all nodes of one result,
// and their canonical text form.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/jsonpath/jsonpath.hpp"

namespace tc::jsonpath::detail {

struct PathArena {
    struct Step {
        std::uint32_t parent;
        std::uint32_t depth;
        const std::string* name;  // null for an array index; points into the document
        std::size_t index;
    };
    // steps[0] is the root.
    std::vector<Step> steps{Step{0, 0, nullptr, 0}};

    std::uint32_t add(std::uint32_t parent, const std::string* name, std::size_t index) {
        steps.push_back(Step{parent, steps[parent].depth + 1, name, index});
        return static_cast<std::uint32_t>(steps.size() - 1);
    }
};

// $['name'][0]...: names in single quotes, with \b \f \n \r \t \' \\ and \u00XX (lower case)
// for the other control characters.
std::string normalized_path(const PathArena& arena, std::uint32_t step);
void append_normalized_name(std::string& out, const std::string& name);

std::vector<PathElement> path_elements(const PathArena& arena, std::uint32_t step);

}  // namespace tc::jsonpath::detail
