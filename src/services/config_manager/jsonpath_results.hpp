#pragma once
// What the store's JSONPath queries give back.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

// The values a query selected, in the evaluator's order. They point into the in-memory
// configuration the query ran on, which `document` keeps alive: a large result is never copied.
struct JsonPathMatches {
    std::shared_ptr<const Json> document;
    std::vector<const Json*> values;
    bool found() const { return !values.empty(); }
};

// A value written by an expression.
struct JsonPathWrite {
    bool success = false;                         // written and saved
    std::optional<std::string> backup_reference;  // of the pre-update backup
    Json previous_value;                          // the first match's value before the write, or null
};

// Whether an expression is well formed, and where its matches are.
struct JsonPathLocation {
    bool valid = false;
    std::optional<std::string> error;     // why it is malformed (without the position)
    std::optional<std::size_t> position;  // byte offset where it goes wrong
    std::vector<std::string> paths;       // normalized paths of the matches, in order
    bool truncated = false;               // there are more matches than `paths` lists
};

}  // namespace tc
