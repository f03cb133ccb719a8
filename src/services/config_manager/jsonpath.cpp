// Store operations of JSONPath editing: read any value of the gateway configuration by an
// expression, and write one, creating the containers on the way. Values are never logged:
// they may be keys or tokens.
#include <cctype>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "services/config_manager/store_frame.hpp"
#include "utils/jsonpath/jsonpath.hpp"
#include "utils/jsonpath/unicode_categories.hpp"
#include "utils/jsonpath/utf8.hpp"

namespace tc {

namespace {

namespace unicode = jsonpath::unicode;

// Path creation pads an array up to this index at most, so one request cannot fill memory.
constexpr std::size_t MAX_CREATED_INDEX = 10'000;

struct PathSegment {
    bool is_index = false;
    std::string name;
    std::size_t index = 0;
};

// Letters, digits (Unicode ones included) and the underscore.
bool is_word_character(std::string_view text, std::size_t& pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        if (std::isalnum(c) || c == '_') {
            ++pos;
            return true;
        }
        return false;
    }
    std::size_t next = pos;
    const char32_t cp = jsonpath::utf8::decode(text, next);
    if (cp == jsonpath::utf8::kInvalid) return false;
    const auto category = unicode::category_of(cp);
    const bool letter = category >= unicode::Category::Lu && category <= unicode::Category::Lo;
    const bool number = category >= unicode::Category::Nd && category <= unicode::Category::No;
    if (!letter && !number) return false;
    pos = next;
    return true;
}

// The `.name` and `[digits]` segments of an expression, left to right; everything else is
// passed over. An index too large to create is refused.
std::vector<PathSegment> scan_segments(std::string_view text) {
    std::vector<PathSegment> segments;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '.') {
            std::size_t end = pos + 1;
            while (end < text.size() && is_word_character(text, end)) {
            }
            if (end > pos + 1) {
                segments.push_back({false, std::string(text.substr(pos + 1, end - pos - 1)), 0});
                pos = end;
                continue;
            }
        } else if (text[pos] == '[') {
            std::size_t end = pos + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            if (end > pos + 1 && end < text.size() && text[end] == ']') {
                const std::string_view digits = text.substr(pos + 1, end - pos - 1);
                if (digits.size() > 6 || std::stoul(std::string(digits)) > MAX_CREATED_INDEX) {
                    throw std::length_error("Array index too large to create: more than " +
                                            std::to_string(MAX_CREATED_INDEX));
                }
                segments.push_back({true, {}, std::stoul(std::string(digits))});
                pos = end + 1;
                continue;
            }
        }
        ++pos;  // '.' and '[' are ASCII, so stepping bytewise never lands inside a character
    }
    return segments;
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

}  // namespace

void ConfigManager::ensure_jsonpath_exists(Json& document, std::string_view expression) {
    std::vector<PathSegment> segments = scan_segments(expression);
    if (segments.size() <= 1) return;
    segments.pop_back();  // the last segment is the update's to write
    if (segments.size() >= static_cast<std::size_t>(json_io::MAX_JSON_DEPTH)) {
        throw std::length_error("Path nested deeper than " + std::to_string(json_io::MAX_JSON_DEPTH) + " levels");
    }
    Json* current = &document;
    for (const auto& segment : segments) {
        if (!segment.is_index) {
            if (!current->is_object()) continue;
            if (!current->contains(segment.name)) (*current)[segment.name] = Json::object();
            current = &(*current)[segment.name];
        } else {
            if (!current->is_array()) continue;
            while (current->size() <= segment.index) current->push_back(Json::object());
            current = &(*current)[segment.index];
        }
    }
}

std::pair<std::vector<Json>, bool> ConfigManager::jsonpath_get(const std::string& expression) const {
    // The snapshot keeps the document alive while the matches are copied.
    const std::shared_ptr<const StoreState> state = snapshot();
    std::vector<Json> results;
    try {
        for (const Json* value : jsonpath::find_values(jsonpath::parse(expression), *state->tarnwick_config)) {
            results.push_back(*value);
        }
    } catch (const jsonpath::Error&) {
        return {{}, false};  // a malformed expression, or one past its work limit, finds nothing
    }
    const bool found = !results.empty();
    return {std::move(results), found};
}

std::tuple<bool, std::optional<std::string>, Json> ConfigManager::jsonpath_set(const std::string& expression,
                                                                                const Json& value, bool create_path) {
    StoreFrame frame(*this);
    // The pre-update backup runs before the expression is parsed, whatever it holds.
    auto edit = [&](WriteScope& scope) {
        try {
            const jsonpath::Query query = jsonpath::parse(expression);
            const auto matches = jsonpath::find_values(query, scope.gateway);
            Json previous = matches.empty() ? Json(nullptr) : *matches.front();
            if (create_path) ensure_jsonpath_exists(scope.gateway, expression);
            const auto mode =
                create_path ? jsonpath::UpdateMode::create_missing_member : jsonpath::UpdateMode::existing_only;
            jsonpath::update(query, scope.gateway, value, mode);
            // Deeper than the loader reads back, the saved file would be lost at the next load.
            if (nesting_depth(scope.gateway) > json_io::MAX_JSON_DEPTH) {
                scope.reject("The configuration would be nested deeper than " +
                             std::to_string(json_io::MAX_JSON_DEPTH) + " levels");
            }
            return previous;
        } catch (const jsonpath::Error& error) {
            scope.reject(std::string("Invalid JSONPath expression: ") + error.what());
        } catch (const std::length_error& error) {
            scope.reject(error.what());
        }
    };
    auto result = frame.write(WriteOptions{}, edit);
    if (result.error) log_->warn("JSONPath value not set: {}", *result.error);
    if (!result.success) return {false, result.backup_reference, nullptr};
    return {true, result.backup_reference, std::move(*result.value)};
}

std::tuple<bool, std::optional<std::string>, std::optional<std::string>> ConfigManager::jsonpath_rollback() {
    RollbackOutcome outcome = _rollback_to_previous_git_commit();
    return {outcome.success, std::move(outcome.backup_reference), std::move(outcome.error)};
}

}  // namespace tc
