#pragma once
// Small helpers shared by the JSONPath tests.
#include <string>
#include <vector>

#include "utils/jsonpath/jsonpath.hpp"

namespace jsonpath_test {

using tc::jsonpath::Json;

inline Json operator""_oj(const char* text, std::size_t size) { return Json::parse(std::string(text, size)); }

// The normalized paths of what `expression` selects in `document`.
inline std::vector<std::string> paths_of(const std::string& expression, const Json& document) {
    std::vector<std::string> paths;
    for (const auto& node : tc::jsonpath::find(tc::jsonpath::parse(expression), document)) {
        paths.push_back(node.normalized_path());
    }
    return paths;
}

// The selected values as one array.
inline Json values_of_query(const tc::jsonpath::Query& query, const Json& document) {
    Json values = Json::array();
    for (const auto& node : tc::jsonpath::find(query, document)) values.push_back(node.value());
    return values;
}

inline Json values_of(const std::string& expression, const Json& document) {
    return values_of_query(tc::jsonpath::parse(expression), document);
}

}  // namespace jsonpath_test
