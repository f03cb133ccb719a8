// Store operations of JSONPath editing: read any value of the gateway configuration by an
// expression, say where its matches are, and write one, creating the containers on the way.
// Values and expressions are never logged: they may be or hold keys and tokens.
#include <unordered_set>
#include <variant>

#include <spdlog/spdlog.h>

#include "services/config_manager/store_frame.hpp"
#include "utils/jsonpath/jsonpath.hpp"

namespace tc {

namespace {

// Path creation pads an array up to this index at most, so one request cannot fill memory.
constexpr std::size_t MAX_CREATED_INDEX = 10'000;
// The values of a query's answer, or the paths of a location answer, take at most this many
// bytes of JSON text: past it the query stops and nothing is built.
constexpr std::uint64_t MAX_QUERY_RESULT_BYTES = std::uint64_t{16} << 20;
// A location answer lists at most this many paths.
constexpr std::size_t MAX_LOCATED_PATHS = 10'000;

constexpr const char* RESULT_TOO_LARGE = "Result too large: narrow the expression";
constexpr const char* TOO_MUCH_WORK = "Query needs more work than allowed: narrow the expression";

[[noreturn]] void refuse(RefusalKind kind, const std::string& reason) { throw StoreRefusal(kind, reason); }

// The containers a query's leading names and indexes lead through, but never its last segment.
// A missing member becomes an empty object and a short array is padded with empty objects;
// a name where there is no object, or an index where there is no array, is passed over. The
// walk ends where the query stops naming single members or elements (a wildcard, a slice, a
// filter, a list of selectors, a descendant segment, a negative index).
void create_path(Json& document, const jsonpath::Query& query) {
    jsonpath::SingularPrefix prefix = jsonpath::singular_prefix(query);
    if (prefix.whole && !prefix.elements.empty()) prefix.elements.pop_back();  // the update's to write
    if (prefix.elements.size() >= static_cast<std::size_t>(json_io::MAX_JSON_DEPTH)) {
        refuse(RefusalKind::invalid_request,
               "Path nested deeper than " + std::to_string(json_io::MAX_JSON_DEPTH) + " levels");
    }
    Json* current = &document;
    for (const jsonpath::PathElement& element : prefix.elements) {
        if (const auto* name = std::get_if<std::string>(&element)) {
            if (!current->is_object()) continue;
            if (!current->contains(*name)) (*current)[*name] = Json::object();
            current = &(*current)[*name];
        } else {
            const std::size_t index = std::get<std::size_t>(element);
            if (!current->is_array()) continue;
            if (current->size() <= index && index > MAX_CREATED_INDEX) {
                refuse(RefusalKind::invalid_request,
                       "Array index too large to create: more than " + std::to_string(MAX_CREATED_INDEX));
            }
            while (current->size() <= index) current->push_back(Json::object());
            current = &(*current)[index];
        }
    }
}

// Nesting depth of a document, counted as the loader counts it (an object or array is one level).
int nesting_depth(const Json& document) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> pending{{&document, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

jsonpath::Query parse_or_refuse(const std::string& expression) {
    try {
        return jsonpath::parse(expression);
    } catch (const jsonpath::ParseError& error) {
        refuse(RefusalKind::invalid_request, std::string("Invalid JSONPath expression: ") + error.what());
    }
}

// The write of a set on `document` (a copy of the configuration). Returns the first match's
// value before the write, or null.
Json write_by_query(Json& document, const std::string& expression, const Json& value, bool create) {
    const jsonpath::Query query = parse_or_refuse(expression);
    const auto matches = jsonpath::find_values(query, document);
    Json previous = matches.empty() ? Json(nullptr) : *matches.front();

    const jsonpath::SingularPrefix prefix = jsonpath::singular_prefix(query);
    if (prefix.whole && prefix.elements.empty() && !value.is_object()) {
        refuse(RefusalKind::invalid_request, "The whole configuration can only be replaced by an object");
    }
    // Each place written holds a copy of the value: refused before any is made when they
    // cannot fit in a file the console would read back.
    const std::unordered_set<const Json*> places(matches.begin(), matches.end());
    if (places.size() > 1) {
        const std::uint64_t value_bytes = json_io::dump(value, -1).size();
        if (value_bytes * places.size() > MAX_TARNWICK_CONFIG_BYTES) {
            refuse(RefusalKind::too_large, "The value would be written at " + std::to_string(places.size()) +
                                               " places, more than " + std::to_string(MAX_TARNWICK_CONFIG_BYTES) +
                                               " bytes in all; nothing was written");
        }
    }

    if (create) create_path(document, query);
    const auto mode = create ? jsonpath::UpdateMode::create_missing_member : jsonpath::UpdateMode::existing_only;
    if (jsonpath::update(query, document, value, mode) == 0) {
        // The containers path creation made go with the rest of this copy.
        refuse(RefusalKind::not_found, "No value matches " + expression + "; nothing was written");
    }
    // Deeper than the loader reads back, the saved file would be lost at the next load.
    if (nesting_depth(document) > json_io::MAX_JSON_DEPTH) {
        refuse(RefusalKind::invalid_request, "The configuration would be nested deeper than " +
                                                 std::to_string(json_io::MAX_JSON_DEPTH) + " levels");
    }
    return previous;
}

}  // namespace

void ConfigManager::ensure_jsonpath_exists(Json& document, std::string_view expression) {
    create_path(document, jsonpath::parse(expression));
}

JsonPathMatches ConfigManager::jsonpath_get(const std::string& expression) const {
    JsonPathMatches matches;
    matches.document = snapshot()->tarnwick_config;
    try {
        jsonpath::ResultLimits bounds;
        bounds.max_bytes = MAX_QUERY_RESULT_BYTES;
        matches.values = jsonpath::find_values_within(jsonpath::parse(expression), *matches.document, bounds).items;
    } catch (const jsonpath::ParseError&) {
        // A malformed expression finds nothing.
    } catch (const jsonpath::ResultTooLarge&) {
        refuse(RefusalKind::too_large, RESULT_TOO_LARGE);
    } catch (const jsonpath::EvaluationError&) {
        refuse(RefusalKind::too_large, TOO_MUCH_WORK);
    }
    return matches;
}

JsonPathLocation ConfigManager::jsonpath_locate(const std::string& expression) const {
    JsonPathLocation location;
    const std::shared_ptr<const Json> document = snapshot()->tarnwick_config;
    jsonpath::Query query;
    try {
        query = jsonpath::parse(expression);
    } catch (const jsonpath::ParseError& error) {
        location.error = error.reason();
        location.position = error.position();
        return location;
    }
    location.valid = true;
    try {
        jsonpath::ResultLimits bounds;
        bounds.max_nodes = MAX_LOCATED_PATHS;
        bounds.max_bytes = MAX_QUERY_RESULT_BYTES;
        jsonpath::BoundedResult<std::string> found = jsonpath::find_paths_within(query, *document, bounds);
        location.paths = std::move(found.items);
        location.truncated = found.truncated;
    } catch (const jsonpath::ResultTooLarge&) {
        refuse(RefusalKind::too_large, RESULT_TOO_LARGE);
    } catch (const jsonpath::EvaluationError&) {
        refuse(RefusalKind::too_large, TOO_MUCH_WORK);
    }
    return location;
}

JsonPathWrite ConfigManager::jsonpath_set(const std::string& expression, const Json& value, bool create_path) {
    StoreFrame frame(*this);
    // The pre-update backup runs before the expression is parsed, whatever it holds.
    auto edit = [&](WriteScope& scope) {
        try {
            return write_by_query(scope.gateway, expression, value, create_path);
        } catch (const jsonpath::EvaluationError&) {
            refuse(RefusalKind::too_large, TOO_MUCH_WORK);
        }
    };
    try {
        auto result = frame.write(WriteOptions{}, edit);
        if (result.error) log_->warn("JSONPath value not set: {}", *result.error);
        JsonPathWrite write;
        write.success = result.success;
        write.backup_reference = std::move(result.backup_reference);
        if (result.success) write.previous_value = std::move(*result.value);
        return write;
    } catch (const StoreRefusal& refusal) {
        // The not-found text quotes the expression.
        log_->warn("JSONPath value not set: {}",
                   refusal.kind() == RefusalKind::not_found ? "no value matches the expression" : refusal.what());
        throw;
    }
}

RollbackOutcome ConfigManager::jsonpath_rollback() { return _rollback_to_previous_git_commit(); }

}  // namespace tc
