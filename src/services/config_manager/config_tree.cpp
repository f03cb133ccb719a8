/*
 * Walks and grows the gateway JSON along fixed chains of object keys. Both find_path overloads
 * share one walk, which text_at reads through. ensure_objects creates each missing link as an
 * empty object and refuses a non-object on the way rather than overwriting it.
 */
#include "services/config_manager/config_tree.hpp"

namespace tc::config_tree {

const Json* find_path(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* current = &root;
    for (std::string_view key : keys) {
        // A step into a string, array or number ends the walk with null rather than throwing, so
        // callers see a wrong kind the same as a missing key.
        if (!current->is_object()) return nullptr;
        const auto found = current->find(key);
        if (found == current->end()) return nullptr;
        current = &*found;
    }
    return current;
}

Json* find_path(Json& root, std::initializer_list<std::string_view> keys) {
    return const_cast<Json*>(find_path(static_cast<const Json&>(root), keys));
}

std::optional<std::string> text_at(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* value = find_path(root, keys);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Json& ensure_objects(Json& root, std::initializer_list<std::string_view> keys) {
    Json* current = &root;
    std::string path;
    const auto refuse = [&path] {
        // path holds the keys up to and including the failing one. With agents.defaults where
        // agents is a string, the message names agents; a non-object root names the top level.
        throw EditRejected("The gateway configuration's " + (path.empty() ? std::string("top level") : path) +
                           " is not an object");
    };
    if (!current->is_object()) refuse();
    for (std::string_view key : keys) {
        if (!path.empty()) path += '.';
        path += key;
        const auto found = current->find(key);
        if (found == current->end()) {
            current = &(*current)[std::string(key)];
            *current = Json::object();
            continue;
        }
        if (!found->is_object()) refuse();
        current = &*found;
    }
    return *current;
}

void append_member(Json& object, std::string key, Json value) {
    // The ordered object is a vector of members: appending is what operator[] does after its search.
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace tc::config_tree
