#pragma once
// Walking and growing the gateway configuration along chains of object members, for the
// store operations that write fixed key paths. The gateway owns the file's structure: a
// member of another kind where an object belongs is refused, never replaced.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "services/config_manager/write_frame_types.hpp"
#include "utils/json_io.hpp"

namespace tc::config_tree {

// The value at a chain of object members, or null when one is missing or a step is no object.
const Json* find_path(const Json& root, std::initializer_list<std::string_view> keys);
Json* find_path(Json& root, std::initializer_list<std::string_view> keys);

// The text at a chain of members, or null when it is missing or not a text.
std::optional<std::string> text_at(const Json& root, std::initializer_list<std::string_view> keys);

// The object at a chain of members, each created as an empty object where missing (appended
// after the existing members). Throws EditRejected naming the path when a step holds
// something other than an object.
Json& ensure_objects(Json& root, std::initializer_list<std::string_view> keys);

// The text as a JSON string, or null when there is none (the applied-changes maps).
inline Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Appends a member the caller knows to be absent, without the linear key search of
// operator[] (which makes building a large object quadratic).
void append_member(Json& object, std::string key, Json value);

}  // namespace tc::config_tree
