/*
 * Lists the member paths that differ between two JSON objects, within fixed limits.
 * summarize_changes starts a Walker at depth 0, using a static empty object when there is no older
 * version. The Walker recurses through objects and through arrays of equal length, and keeps the
 * current path as a stack of PathStep views into both documents. It emits a ChangedMember at each
 * differing leaf or one-sided value. Every visited value spends one step from a shared budget, and
 * hitting max_steps or max_members sets truncated and ends every loop through stopped_.
 */
#include "services/config_manager/change_summary.hpp"

#include <algorithm>
#include <unordered_map>

#include "services/config_manager/secret_places.hpp"

namespace tc {

namespace {

// Members of SECRET_MEMBER_POINTERS, split once.
const std::vector<std::vector<std::string>>& secret_places() {
    // The static local is built once, on first call, and initialisation is thread-safe; each
    // pointer becomes one vector of names.
    static const std::vector<std::vector<std::string>> places = [] {
        std::vector<std::vector<std::string>> result;
        for (std::string_view pointer : SECRET_MEMBER_POINTERS) {
            // "/a/b": the names hold no "/" or "~", so no escapes to undo.
            auto& names = result.emplace_back();
            // Trace for "/a/b": drop the "/", find the next "/" at 1, take "a" and leave "/b"; the
            // next round takes "b" and leaves the view empty.
            while (!pointer.empty()) {
                pointer.remove_prefix(1);
                const auto end = std::min(pointer.find('/'), pointer.size());
                names.emplace_back(pointer.substr(0, end));
                pointer.remove_prefix(end);
            }
        }
        return result;
    }();
    return places;
}

// The first character must be a letter, "_" or "$", and later ones may also be digits; an empty
// name or "2fa" fails, so member_path_text brackets it.
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (!letter(name.front())) return false;
    for (const char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Cuts at a character boundary: never inside a UTF-8 sequence.
std::string clip_path(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    // The three-byte ellipsis is added after the cut, so a clipped path can be up to 3 bytes
    // longer than max_bytes.
    return text + "\u2026";
}

// Member lookup by name: ordered objects search linearly, so large ones get an index.
class Members {
public:
    // The index holds key views into `object`, so it stays valid only while that object lives
    // unchanged; objects of 16 members or fewer use the object's own find.
    explicit Members(const Json& object) : object_(object) {
        if (object.size() <= kIndexFrom) return;
        index_.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) index_.emplace(it.key(), &*it);
    }
    const Json* find(std::string_view name) const {
        if (object_.size() > kIndexFrom) {
            const auto found = index_.find(name);
            return found == index_.end() ? nullptr : found->second;
        }
        // The object's find takes a std::string, so the view is copied for each lookup on small
        // objects.
        const auto found = object_.find(std::string(name));
        return found == object_.end() ? nullptr : &*found;
    }

private:
    static constexpr std::size_t kIndexFrom = 16;
    const Json& object_;
    std::unordered_map<std::string_view, const Json*> index_;
};

class Walker {
public:
    Walker(const ChangeSummaryLimits& limits, ChangeSummary& out) : limits_(limits), out_(out) {}

    // The step is spent before anything else, so every value visited counts toward max_steps, the
    // added and removed sides included.
    void compare(const Json* older, const Json* newer, int depth) {
        if (!spend()) return;
        if (older == nullptr) return one_side(*newer, MemberChange::added, depth);
        if (newer == nullptr) return one_side(*older, MemberChange::removed, depth);
        if (depth < limits_.max_depth && older->is_object() && newer->is_object()) {
            return compare_objects(*older, *newer, depth);
        }
        // Arrays of different lengths, or containers at max_depth, fall through to the whole-value
        // comparison below and are listed as one path.
        if (depth < limits_.max_depth && older->is_array() && newer->is_array() && older->size() == newer->size()) {
            for (std::size_t i = 0; i < newer->size() && !stopped_; ++i) {
                path_.emplace_back(i);
                compare(&(*older)[i], &(*newer)[i], depth + 1);
                path_.pop_back();
            }
            return;
        }
        // Equal values emit nothing, and unequal values of different types are listed as changed.
        if (*older != *newer) emit(MemberChange::changed);
    }

private:
    void compare_objects(const Json& older, const Json& newer, int depth) {
        // Names are viewed in place: both documents outlive the walk.
        const Members old_members(older);
        // Newer's members come first in its own order, then older's members that newer lacks,
        // which gives the order ChangeSummary documents.
        for (auto it = newer.begin(); it != newer.end() && !stopped_; ++it) {
            path_.emplace_back(std::string_view(it.key()));
            compare(old_members.find(it.key()), &*it, depth + 1);
            path_.pop_back();
        }
        const Members new_members(newer);
        for (auto it = older.begin(); it != older.end() && !stopped_; ++it) {
            if (new_members.find(it.key()) != nullptr) continue;
            path_.emplace_back(std::string_view(it.key()));
            compare(&*it, nullptr, depth + 1);
            path_.pop_back();
        }
    }

    // A value on one side only: an object by its members (so a secret among them shows as
    // one), anything else as itself.
    void one_side(const Json& value, MemberChange change, int depth) {
        // A non-object, an empty object, or an object at max_depth is listed as one path; a
        // non-empty object is listed member by member, so a secret member gets its own flag.
        if (!value.is_object() || value.empty() || depth >= limits_.max_depth) return emit(change);
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Each member of a one-sided object spends a step, because the recursive call does not
            // go through compare.
            if (!spend()) return;
            path_.emplace_back(std::string_view(it.key()));
            one_side(*it, change, depth + 1);
            path_.pop_back();
        }
    }

    bool spend() {
        if (stopped_) return false;
        if (++steps_ <= limits_.max_steps) return true;
        stop();
        return false;
    }

    void stop() {
        out_.truncated = true;
        stopped_ = true;
    }

    void emit(MemberChange change) {
        // With max_members already listed, the next change is dropped and marks the summary
        // truncated, so truncated means at least one change went unlisted.
        if (out_.members.size() >= limits_.max_members) return stop();
        out_.members.push_back({clip_path(member_path_text(path_), limits_.max_path_bytes), change,
                                is_secret_member(path_)});
    }

    const ChangeSummaryLimits& limits_;
    ChangeSummary& out_;
    std::vector<PathStep> path_;
    std::size_t steps_ = 0;
    bool stopped_ = false;
};

}  // namespace

std::string_view member_change_text(MemberChange change) {
    switch (change) {
        case MemberChange::added: return "added";
        case MemberChange::removed: return "removed";
        case MemberChange::changed: break;
    }
    return "changed";
}

ChangeSummary summarize_changes(const Json* older, const Json& newer, const ChangeSummaryLimits& limits) {
    ChangeSummary summary;
    // The static empty object stands in for a missing older version, so every member of newer
    // compares against null and shows as added.
    static const Json empty = Json::object();
    Walker walker(limits, summary);
    // Both are objects: the root itself is never a changed member.
    walker.compare(older != nullptr ? older : &empty, &newer, 0);
    return summary;
}

std::string member_path_text(const std::vector<PathStep>& path) {
    std::string text;
    for (const PathStep& step : path) {
        // An index attaches with no dot: models, then 0, renders as "models[0]".
        if (const auto* index = std::get_if<std::size_t>(&step)) {
            text += '[';
            text += std::to_string(*index);
            text += ']';
            continue;
        }
        const std::string_view name = std::get<std::string_view>(step);
        if (is_identifier(name)) {
            // A dot goes only between steps, so a leading identifier gets none: env, vars gives
            // "env.vars".
            if (!text.empty()) text += '.';
            text += name;
        } else {
            text += '[';
            // A name that is not an identifier is written as a JSON string literal, quotes and
            // escapes included: ["MY-KEY"].
            text += json_io::dump(Json(std::string(name)), -1);
            text += ']';
        }
    }
    return text;
}

bool is_secret_member(const std::vector<PathStep>& path) {
    for (const std::vector<std::string>& place : secret_places()) {
        // A path shorter than the secret place is a parent of the secret, not inside it, so it is
        // not flagged.
        if (path.size() < place.size()) continue;
        bool inside = true;
        for (std::size_t i = 0; i < place.size() && inside; ++i) {
            const auto* name = std::get_if<std::string_view>(&path[i]);
            // An index step never equals a name, so a path whose index lies within the place's
            // length does not match that place.
            inside = name != nullptr && *name == place[i];
        }
        if (inside) return true;
    }
    return false;
}

ParsedVersion parse_version(std::string_view text) {
    ParsedVersion version;
    try {
        Json document = json_io::parse(text);
        // A valid JSON document that is not an object, such as an array or a number, leaves
        // `document` empty and sets only the problem.
        if (!document.is_object()) {
            version.problem = "is not a JSON object";
            return version;
        }
        version.document = std::move(document);
    } catch (const std::exception&) {
        // The parser's message quotes the text near the fault, which may be a secret.
        version.problem = "is not valid JSON";
    }
    return version;
}

}  // namespace tc
