/*
 * Turns a step in a PathArena back into a node's location. It follows parent links from the step
 * up to the root, then writes the location either as normalized path text or as a list of names
 * and indices. Step 0 is the root and gives "$" or an empty list.
 */
#include "utils/jsonpath/normalized_path.hpp"

#include <algorithm>

namespace tc::jsonpath::detail {
namespace {

// Collects steps from the leaf up to, but not including, root step 0, then reverses them so the
// root side comes first; depth is exactly that count.
std::vector<const PathArena::Step*> chain(const PathArena& arena, std::uint32_t step) {
    std::vector<const PathArena::Step*> steps;
    steps.reserve(arena.steps[step].depth);
    while (step != 0) {
        steps.push_back(&arena.steps[step]);
        step = arena.steps[step].parent;
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

}  // namespace

void append_normalized_name(std::string& out, const std::string& name) {
    static const char hex[] = "0123456789abcdef";
    out += "['";
    for (const char c : name) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += "']";
}

std::string normalized_path(const PathArena& arena, std::uint32_t step) {
    std::string out = "$";
    for (const PathArena::Step* part : chain(arena, step)) {
        if (part->name != nullptr) {
            append_normalized_name(out, *part->name);
        } else {
            out += '[';
            // Indices are written in decimal, as in $['a'][3].
            out += std::to_string(part->index);
            out += ']';
        }
    }
    return out;
}

std::vector<PathElement> path_elements(const PathArena& arena, std::uint32_t step) {
    std::vector<PathElement> elements;
    for (const PathArena::Step* part : chain(arena, step)) {
        if (part->name != nullptr) {
            elements.emplace_back(*part->name);
        } else {
            elements.emplace_back(part->index);
        }
    }
    return elements;
}

}  // namespace tc::jsonpath::detail
