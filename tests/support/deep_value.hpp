#pragma once
// A value that makes descendant queries blow up: {"pad": <pad characters>, "next": {...}}
// nested `levels` deep, so every level's subtree holds all the levels below it and queries
// such as `$..*` select the same large subtrees over and over.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tc::testing {

inline nlohmann::ordered_json deep_value(std::size_t levels, std::size_t pad) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    nlohmann::ordered_json* current = &root;
    for (std::size_t i = 0; i < levels; ++i) {
        (*current)["pad"] = std::string(pad, 'x');
        (*current)["next"] = nlohmann::ordered_json::object();
        current = &(*current)["next"];
    }
    return root;
}

}  // namespace tc::testing
