#pragma once
// Which members of tarnwick.json changed between two versions, as paths the operator reads:
// agents.defaults.model.primary, models.providers.vorqa.models[0].id, env.vars["MY-KEY"].
// Names only: no value ever leaves here, and members that hold secrets are flagged as such.
// Every comparison is bounded in members listed, depth and values visited.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

enum class MemberChange { added, removed, changed };

// "added", "removed", "changed".
std::string_view member_change_text(MemberChange change);

struct ChangedMember {
    std::string path;
    MemberChange change = MemberChange::changed;
    bool secret = false;  // at or below a member that holds a secret
};

struct ChangeSummary {
    // In the newer version's member order, each object's removed members after the others.
    std::vector<ChangedMember> members;
    bool truncated = false;             // more changed than is listed
    std::optional<std::string> error;   // why nothing could be listed; members are empty then
};

struct ChangeSummaryLimits {
    std::size_t max_members = 50;
    // Objects and arrays this many levels down are compared as whole values.
    int max_depth = 32;
    // Values visited by one comparison; past it the summary stops, truncated.
    std::size_t max_steps = 250'000;
    // A longer path is cut (at a character boundary) and ends in "…".
    std::size_t max_path_bytes = 300;
};

// Compares two versions, both objects. `older` null: there was no earlier version, so every
// member of `newer` counts as added. Objects are compared member by member and arrays of the
// same length element by element; an added or removed object is listed by its members, any
// other value (arrays of another length included) as one path.
ChangeSummary summarize_changes(const Json* older, const Json& newer, const ChangeSummaryLimits& limits = {});

// One step of a member path: a member name (viewing the document's text) or an array index.
using PathStep = std::variant<std::string_view, std::size_t>;

// Dot path with bracket indexes; a name that is not a plain identifier goes in brackets as a
// JSON string: agents.list[0]["display name"].
std::string member_path_text(const std::vector<PathStep>& path);

// At or below one of SECRET_MEMBER_POINTERS.
bool is_secret_member(const std::vector<PathStep>& path);

// A version of the file made ready for comparison: the object, or why it cannot be compared
// ("is not valid JSON", "is not a JSON object").
struct ParsedVersion {
    std::optional<Json> document;
    std::string problem;
};
ParsedVersion parse_version(std::string_view text);

}  // namespace tc
