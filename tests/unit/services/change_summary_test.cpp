// The members a change touched: paths and their order, secrets flagged, the bounds (members,
// depth, work, path length), and files that cannot be compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/config_manager/change_summary.hpp"

namespace tc {
namespace {

// "path change" per member, with " secret" for the flagged ones.
std::vector<std::string> listed(const ChangeSummary& summary) {
    // One line per member in the summary's own order, so an expected vector checks both which
    // paths changed and in what order; for example a flagged member at path a.b that changed
    // becomes "a.b changed secret".
    std::vector<std::string> lines;
    for (const ChangedMember& m : summary.members) {
        lines.push_back(m.path + " " + std::string(member_change_text(m.change)) + (m.secret ? " secret" : ""));
    }
    return lines;
}

// A numbered member name (appended, not "m" + ...: g++ 12 warns about that falsely).
std::string numbered(std::string prefix, int n) { return prefix.append(std::to_string(n)); }

// The older document goes in by pointer because summarize_changes also accepts nullptr when there
// is no earlier version, as a later test shows; limits default to the stock bounds unless a test
// supplies its own.
ChangeSummary compare(const char* older, const char* newer, const ChangeSummaryLimits& limits = {}) {
    const Json before = json_io::parse(older);
    const Json after = json_io::parse(newer);
    return summarize_changes(&before, after, limits);
}

// One table row: name becomes the generated test's suffix, and expected is exactly what listed()
// must return for older compared with newer.
struct Case {
    const char* name;
    const char* older;
    const char* newer;
    std::vector<std::string> expected;
};

class ChangeSummaryTable : public ::testing::TestWithParam<Case> {};

// Every table row must finish within the default limits, so each one must also report no
// truncation and no error.
TEST_P(ChangeSummaryTable, ListsTheChangedMembers) {
    const ChangeSummary summary = compare(GetParam().older, GetParam().newer);
    EXPECT_EQ(listed(summary), GetParam().expected);
    EXPECT_FALSE(summary.truncated);
    EXPECT_EQ(summary.error, std::nullopt);
}

// Each row runs as its own test named after Case::name, so names must be unique identifiers. In
// TypeChanges, "e" going from 1 to 1.0 is not reported, so equal numbers compare equal across
// integer and float, while null to false is a change. In NamesThatAreNotIdentifiers, names that
// are not identifiers, including the empty name, are written as quoted brackets with the inner
// quote escaped, and "_ok$2" keeps the dotted form.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangeSummaryTable,
    ::testing::Values(
        Case{"NothingChanged", R"({"a": {"b": [1, {"c": 2}]}})", R"({"a": {"b": [1, {"c": 2}]}})", {}},
        Case{"NestedValue", R"({"agents": {"defaults": {"model": {"primary": "vorqa/A", "fallbacks": []}}}})",
             R"({"agents": {"defaults": {"model": {"primary": "vorqa/B", "fallbacks": []}}}})",
             {"agents.defaults.model.primary changed"}},
        // The newer version's order; each object's removed members after the others.
        Case{"AddedAndRemovedInOrder", R"({"a": 1, "gone": {"x": 1, "y": 2}, "c": 3})",
             R"({"c": 4, "new": true, "a": 1})",
             {"c changed", "new added", "gone.x removed", "gone.y removed"}},
        // Every place that holds a secret, and its neighbours that do not.
        Case{"Secrets",
             R"({"channels": {"telegram": {"botToken": "t1", "enabled": true}}, "env": {"vars": {"VORQA_API_KEY": "k1", "LANG": "C"}}})",
             R"({"channels": {"telegram": {"botToken": "t2", "enabled": false}, "dingtalk": {"clientId": "i", "clientSecret": "s"}, "feishu": {"appSecret": {"nested": "s"}}}, "env": {"vars": {"VORQA_API_KEY": "k2", "LANG": "D"}}, "models": {"providers": {"vorqa": {"apiKey": "k"}}}, "agents": {"defaults": {"memorySearch": {"remote": {"apiKey": "k", "baseUrl": "u"}}}}})",
             {"channels.telegram.botToken changed secret", "channels.telegram.enabled changed",
              "channels.dingtalk.clientId added", "channels.dingtalk.clientSecret added secret",
              "channels.feishu.appSecret.nested added secret", "env.vars.VORQA_API_KEY changed secret",
              "env.vars.LANG changed", "models.providers.vorqa.apiKey added secret",
              "agents.defaults.memorySearch.remote.apiKey added secret",
              "agents.defaults.memorySearch.remote.baseUrl added"}},
        // A secret's name elsewhere is not one of its places.
        Case{"SecretNameElsewhere", R"({"botToken": "a", "channels": {"slack": {"botToken": "a"}}})",
             R"({"botToken": "b", "channels": {"slack": {"botToken": "b"}}})",
             {"botToken changed", "channels.slack.botToken changed"}},
        // Arrays of one length element by element; of another length as one value.
        Case{"Arrays", R"({"models": [{"id": "a", "n": 1}, {"id": "b"}], "allowFrom": ["1", "2"]})",
             R"({"models": [{"id": "a", "n": 2}, {"id": "c"}], "allowFrom": ["1", "2", "3"]})",
             {"models[0].n changed", "models[1].id changed", "allowFrom changed"}},
        Case{"TypeChanges", R"({"a": {"b": 1}, "c": [1], "d": null, "e": 1})",
             R"({"a": "text", "c": {"0": 1}, "d": false, "e": 1.0})", {"a changed", "c changed", "d changed"}},
        // An added object by its members; an empty one, or an array, as itself.
        Case{"AddedContainers", R"({})", R"({"a": {"b": {"c": 1, "d": {}}}, "e": [1, 2], "f": {}})",
             {"a.b.c added", "a.b.d added", "e added", "f added"}},
        Case{"NamesThatAreNotIdentifiers",
             R"({"agents": {"defaults": {"models": {"vorqa/Kimi-K2.5": {"alias": "k"}}}}, "my list": [0], "1st": 1, "": 1, "q\"uote": 1, "_ok$2": 1})",
             R"({"agents": {"defaults": {"models": {"vorqa/Kimi-K2.5": {"alias": "K"}}}}, "my list": [1], "1st": 2, "": 2, "q\"uote": 2, "_ok$2": 2})",
             {R"(agents.defaults.models["vorqa/Kimi-K2.5"].alias changed)", R"(["my list"][0] changed)",
              R"(["1st"] changed)", R"([""] changed)", R"(["q\"uote"] changed)", "_ok$2 changed"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// With nullptr as the earlier version, every leaf of the new document is reported as added, in
// document order, and secret places are still flagged; an empty object yields no members at all.
TEST(ChangeSummary, WithoutAnEarlierVersionEverythingIsAdded) {
    const Json first = json_io::parse(R"({"gateway": {"port": 1}, "channels": {"feishu": {"appSecret": "s"}}})");
    EXPECT_EQ(listed(summarize_changes(nullptr, first)),
              (std::vector<std::string>{"gateway.port added", "channels.feishu.appSecret added secret"}));
    EXPECT_TRUE(summarize_changes(nullptr, Json::object()).members.empty());
}

// A path is built from member names only, so neither the old value, the new value nor a plain
// value may appear in any path.
TEST(ChangeSummary, NoValueEverShows) {
    const ChangeSummary summary = compare(R"({"channels": {"telegram": {"botToken": "old-token-value"}}})",
                                          R"({"channels": {"telegram": {"botToken": "new-token-value"}}, "x": "plain"})");
    for (const ChangedMember& m : summary.members) {
        EXPECT_THAT(m.path, ::testing::Not(::testing::HasSubstr("token-value")));
        EXPECT_THAT(m.path, ::testing::Not(::testing::HasSubstr("plain")));
    }
}

// Sixty changed members against the default cap: the summary keeps the first fifty and marks
// itself truncated instead of failing.
TEST(ChangeSummary, ListsAtMostTheLimitAndSaysSo) {
    Json older = Json::object();
    Json newer = Json::object();
    // Past the indexed lookup's threshold too.
    for (int i = 0; i < 60; ++i) {
        older[numbered("m", i)] = i;
        newer[numbered("m", i)] = i + 1;
    }
    const ChangeSummary summary = summarize_changes(&older, newer);
    // The default max_members is 50, and the kept members are m0 to m49, the earliest ones in the
    // newer document's order.
    ASSERT_EQ(summary.members.size(), 50u);
    EXPECT_EQ(summary.members.front().path, "m0");
    EXPECT_EQ(summary.members.back().path, "m49");
    EXPECT_TRUE(summary.truncated);

    // Exactly the limit is not truncated.
    ChangeSummaryLimits limits;
    // Truncation means more changes existed than were listed: sixty changes under a limit of sixty
    // all fit.
    limits.max_members = 60;
    EXPECT_FALSE(summarize_changes(&older, newer, limits).truncated);
}

// With max_depth 2 the walk descends into "a" and its members, and anything below that is compared
// as a whole value. So the change deep inside a.b.c.d is reported once as "a.b changed", and the
// nested array a.x likewise.
TEST(ChangeSummary, DeepValuesAreComparedWhole) {
    ChangeSummaryLimits limits;
    limits.max_depth = 2;
    EXPECT_EQ(listed(compare(R"({"a": {"b": {"c": {"d": 1}}, "x": [[1]]}})", R"({"a": {"b": {"c": {"d": 2}}, "x": [[2]]}})",
                             limits)),
              (std::vector<std::string>{"a.b changed", "a.x changed"}));
    // An added object deeper than that is one member too.
    EXPECT_EQ(listed(compare("{}", R"({"a": {"b": {"c": 1}}})", limits)), (std::vector<std::string>{"a.b added"}));
}

// max_steps bounds the work, not the number of results. With 100 steps over 1000 members the walk
// stops long before k999, so the list is empty yet truncated is set, and an empty list alone does
// not prove that nothing changed.
TEST(ChangeSummary, StopsAfterItsWorkAndSaysSo) {
    Json older = Json::object();
    Json newer = Json::object();
    // The chained assignment gives both documents the same value i under every key, so only the
    // later k999 assignment differs.
    for (int i = 0; i < 1000; ++i) older[numbered("k", i)] = newer[numbered("k", i)] = i;
    newer["k999"] = -1;  // the one change comes after the budget
    ChangeSummaryLimits limits;
    limits.max_steps = 100;
    const ChangeSummary summary = summarize_changes(&older, newer, limits);
    EXPECT_TRUE(summary.members.empty());
    EXPECT_TRUE(summary.truncated);
}

TEST(ChangeSummary, LongPathsAreCutAtACharacterBoundary) {
    const std::string name = "\xC3\xA9" + std::string(400, 'x');  // starts with a two-byte character
    Json older = Json::object();
    Json newer = Json::object();
    older["a"][name] = 1;
    newer["a"][name] = 2;
    ChangeSummaryLimits limits;
    limits.max_path_bytes = 4;  // `a["` and half of the é
    const ChangeSummary summary = summarize_changes(&older, newer, limits);
    ASSERT_EQ(summary.members.size(), 1u);
    // The path a["é then x's would be cut at 4 bytes: a, [, " and the first byte of é. That lone
    // byte is dropped so the path stays valid UTF-8, and a U+2026 ellipsis marks the cut.
    EXPECT_EQ(summary.members[0].path, "a[\"\u2026");
}

// A failed parse reports a fixed phrase rather than a quote of the input, so the broken first case
// cannot leak its token. The last case is well-formed JSON nested 600 deep and is still refused as
// invalid.
TEST(ChangeSummary, ParsesOnlyObjectsAndNeverQuotesTheText) {
    EXPECT_TRUE(parse_version(R"({"a": 1})").document.has_value());
    struct Bad {
        std::string text;
        const char* problem;
    };
    for (const Bad& bad : {Bad{R"({"botToken": "secret-value")", "is not valid JSON"}, Bad{"", "is not valid JSON"},
                           Bad{"{\"a\": \"\xFF\"}", "is not valid JSON"}, Bad{"[1, 2]", "is not a JSON object"},
                           Bad{"\"text\"", "is not a JSON object"}, Bad{std::string(600, '[') + std::string(600, ']'),
                                                                          "is not valid JSON"}}) {
        const ParsedVersion version = parse_version(bad.text);
        // The first 40 bytes are enough to tell the cases apart without printing all 1200
        // brackets.
        EXPECT_FALSE(version.document.has_value()) << bad.text.substr(0, 40);
        EXPECT_EQ(version.problem, bad.problem) << bad.text.substr(0, 40);
    }
}

TEST(ChangeSummary, PathTextAndSecretPlaces) {
    // A PathStep is either a name or an index. Identifier names are joined with dots, indices go
    // in brackets, other names go in quoted brackets, and a path that starts with an index has no
    // leading dot.
    EXPECT_EQ(member_path_text({PathStep(std::string_view("a")), PathStep(std::size_t{3}), PathStep(std::string_view("b c"))}),
              R"(a[3]["b c"])");
    EXPECT_EQ(member_path_text({PathStep(std::size_t{0})}), "[0]");
    // The secret check judges the whole step sequence: channels.feishu.appSecret matches, its
    // parent does not, and an index in place of "feishu" breaks the match.
    EXPECT_TRUE(is_secret_member({std::string_view("channels"), std::string_view("feishu"), std::string_view("appSecret")}));
    EXPECT_FALSE(is_secret_member({std::string_view("channels"), std::string_view("feishu")}));
    EXPECT_FALSE(is_secret_member({std::string_view("channels"), std::size_t{0}, std::string_view("appSecret")}));
}

}  // namespace
}  // namespace tc
