// /api/config-restore/...: the backup history page by page with what each commit changed and
// which one is live, restores on a real history followed by a restart of the stand-in gateway,
// refused commit ids, and the file versions of a commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "shared_server.hpp"
#include "stand_ins.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The server reads this token from TARNWICK_CONSOLE_API_TOKEN, and every request here sends it as
// a Bearer header. The requests at the end of two tests leave it out and must get 401.
constexpr const char* kRestoreToken = "restore-test-token-1234";
const Headers kRestoreAuth{{"Authorization", std::string("Bearer ") + kRestoreToken}};

// Gives the exact text the live file is compared against byte for byte. For example, version(2) is
// {"v": 2}, so any change to spacing here changes what the tests expect.
std::string version(int n) { return R"({"v": )" + std::to_string(n) + "}"; }

// Seeds the home file with version(0), so the oldest commit in the backup history holds
// version(0). The file test checks the root commit against exactly that.
struct RestoreServer {
    static ServerOptions options() {
        return ServerOptions()
            .with_env("TARNWICK_CONSOLE_API_TOKEN", kRestoreToken)
            .with_home_file(".tarnwick/tarnwick.json", version(0));
    }
};

class ConfigRestoreApiTest : public SharedServerTest<RestoreServer> {
protected:
    // Every test in the suite shares one server. The refused-id test expects zero restarts even
    // after other tests have restarted the gateway, and that relies on this reset running first.
    void SetUp() override {
        SharedServerTest::SetUp();
        // When the shared SetUp failed fatally, the server may not exist, so the reset is skipped.
        if (HasFatalFailure()) return;
        reset_stand_ins(server());
    }

    static std::string git(const std::vector<std::string>& args) { return server().backup_git(args); }
    static std::string commit_at(int back) { return git({"rev-parse", "HEAD~" + std::to_string(back)}); }
    static std::string head() { return git({"rev-parse", "HEAD"}); }
    // Reads the file the server serves as live, not the copy in the backup repository.
    static std::string live() { return read_file(server().tarnwick_dir() / "tarnwick.json"); }

    // Adds backups of version(first) ... version(last) to the history, as the store commits them.
    static void add_backups(int first, int last) {
        // The range is inclusive, and it adds nothing when first > last. --allow-empty makes a
        // commit even when version(n) equals the content already committed.
        for (int n = first; n <= last; ++n) {
            write_file(server().backup_dir() / "tarnwick.json", version(n));
            git({"add", "tarnwick.json"});
            git({"commit", "-q", "--allow-empty", "-m", "Backup tarnwick.json (manual) " + std::to_string(n)});
        }
    }

    // Prefixes the route and adds the Bearer header, so a path like "/commits" is enough.
    static HttpResponse post(const std::string& path, const std::string& body = "{}") {
        return http_post_json(port(), "/api/config-restore" + path, body, kRestoreAuth);
    }

    // The side refs of unrecorded content, in name order (so the newest last).
    static std::vector<std::string> unrecorded_refs() {
        // for-each-ref sorts by ref name by default. The names carry their time in digits, so name
        // order is creation order.
        std::istringstream lines(git({"for-each-ref", "--format=%(refname)", "refs/unrecorded/"}));
        std::vector<std::string> refs;
        for (std::string line; std::getline(lines, line);) refs.push_back(line);
        return refs;
    }

    int restarts() const {
        int count = 0;
        // The bool adds 1 for each call whose command is exactly this string; any other argument
        // spelling is not counted.
        for (const Call& call : calls(server())) count += call.command == "tarnwick gateway restart";
        return count;
    }
};

TEST_F(ConfigRestoreApiTest, CommitsArePagedNewestFirst) {
    // At least 25 commits; the other tests of the suite may have added some.
    add_backups(100, 100 + 25 - std::stoi(git({"rev-list", "--count", "HEAD"})) - 1);
    // Counted after topping up. For example, with 12 commits add_backups(100, 112) adds 13 for a
    // total of 25; with 30 commits last < first and nothing is added.
    const int total = std::stoi(git({"rev-list", "--count", "HEAD"}));
    // Ceiling division: 25 commits gives 3 pages, and 30 also gives 3.
    const int pages = (total + 9) / 10;

    const HttpResponse first = post("/commits", R"({"page_size": 10})");
    ASSERT_EQ(first.status, 200) << first.body;
    const Json page1 = first.json();
    EXPECT_EQ(keys_of(page1),
              (std::vector<std::string>{"message", "commits", "total", "page", "page_size", "total_pages"}));
    EXPECT_EQ(page1.at("message"), "Commits retrieved successfully");
    EXPECT_EQ(page1.at("total"), total);
    EXPECT_EQ(page1.at("page"), 1);
    EXPECT_EQ(page1.at("total_pages"), pages);
    ASSERT_EQ(page1.at("commits").size(), 10u);
    EXPECT_EQ(keys_of(page1.at("commits")[0]),
              (std::vector<std::string>{"sha", "message", "date", "changed_paths", "changed_paths_truncated",
                                        "changed_paths_error", "is_live"}));
    // Newest first: the first row of page 1 is HEAD.
    EXPECT_EQ(page1.at("commits")[0].at("sha"), head());

    const Json last = post("/commits", Json{{"page", pages}, {"page_size", 10}}.dump()).json();
    // The last page holds the remainder: with 25 commits that is 25 - 20 = 5 rows. Its final row
    // is the oldest commit, whose message carries "(startup)".
    ASSERT_EQ(last.at("commits").size(), std::size_t(total - 10 * (pages - 1)));
    EXPECT_THAT(last.at("commits").back().at("message").get<std::string>(), HasSubstr("(startup)"));

    // A page past the end is not an error: it returns an empty list, the unchanged totals, and the
    // requested page number echoed back.
    const Json beyond = post("/commits", Json{{"page", pages + 1}, {"page_size", 10}}.dump()).json();
    EXPECT_EQ(beyond.at("commits"), Json::array());
    EXPECT_EQ(beyond.at("total"), total);
    EXPECT_EQ(beyond.at("total_pages"), pages);
    EXPECT_EQ(beyond.at("page"), pages + 1);

    // Far beyond the end, and out of bounds.
    EXPECT_EQ(post("/commits", R"({"page": 9223372036854775807})").json().at("commits"), Json::array());
    // page must be a positive integer and page_size must be 1 to 100. A huge page number is still
    // accepted and simply returns an empty list.
    for (const char* body : {R"({"page": 0})", R"({"page_size": 101})", R"({"page_size": 0})", R"({"page": "x"})"}) {
        EXPECT_EQ(post("/commits", body).status, 422) << body;
    }
    // No Authorization header, so the token guard refuses the request.
    EXPECT_EQ(http_post_json(port(), "/api/config-restore/commits", "{}").status, 401);
}

TEST_F(ConfigRestoreApiTest, CommitsSayWhatChangedAndWhichIsLiveWithoutSecretValues) {
    const auto write = [](const std::string& path, const Json& body) {
        const HttpResponse response = http_post_json(port(), path, body.dump(), kRestoreAuth);
        ASSERT_EQ(response.status, 200) << path << ": " << response.body;
    };
    const auto set_model = [&](const char* model) {
        // Each write through these other APIs makes one backup commit marked "(post-api-write)".
        // That gives four commits, with the newest first in the listing.
        write("/api/manual-json-operation/set", Json{{"jsonpath", "$.agents.defaults.model.primary"}, {"value", model}});
    };
    const auto set_token = [&](const char* token) {
        write("/api/channel/set", Json{{"platform", "telegram"}, {"config", {{"botToken", token}}}});
    };
    set_model("vorqa/GLM-4.7-Flash");
    set_model("vorqa/Kimi-K2.5");
    // HEAD right after the second model write, which changed the model path.
    const std::string model_commit = head();
    set_token("111:first-token-value");
    set_token("222:second-token-value");

    using Paths = std::vector<std::tuple<std::string, std::string, bool>>;
    const auto paths_of = [](const Json& commit) {
        Paths paths;
        for (const Json& p : commit.at("changed_paths")) {
            paths.emplace_back(p.at("path"), p.at("change"), p.at("secret"));
        }
        return paths;
    };
    const auto live_rows = [](const Json& commits) {
        std::vector<bool> live;
        for (const Json& c : commits) live.push_back(c.at("is_live"));
        return live;
    };

    // The rows are, in order: token changed, token added, model changed, and the first model
    // write, whose paths are not checked. The secret flag marks only the token path, and values
    // are never listed.
    HttpResponse listed = post("/commits", R"({"page_size": 4})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    Json commits = listed.json().at("commits");
    ASSERT_EQ(commits.size(), 4u);
    for (const Json& c : commits) {
        EXPECT_THAT(c.at("message").get<std::string>(), HasSubstr("(post-api-write)"));
        EXPECT_EQ(c.at("changed_paths_truncated"), false);
        EXPECT_EQ(c.at("changed_paths_error"), nullptr);
    }
    EXPECT_EQ(paths_of(commits[0]), (Paths{{"channels.telegram.botToken", "changed", true}}));
    EXPECT_EQ(paths_of(commits[1]), (Paths{{"channels.telegram.botToken", "added", true}}));
    EXPECT_EQ(paths_of(commits[2]), (Paths{{"agents.defaults.model.primary", "changed", false}}));
    EXPECT_EQ(commits[2].at("sha"), model_commit);
    EXPECT_EQ(live_rows(commits), (std::vector<bool>{true, false, false, false}));
    // Names only: neither token is anywhere in the answer.
    EXPECT_THAT(listed.body, ::testing::Not(HasSubstr("token-value")));

    // After a restore the restored commit is the live one, not the newest.
    ASSERT_EQ(post("/restore", Json{{"sha", model_commit}}.dump()).status, 200);
    listed = post("/commits", R"({"page_size": 4})");
    commits = listed.json().at("commits");
    EXPECT_EQ(commits[2].at("sha"), model_commit);
    EXPECT_EQ(live_rows(commits), (std::vector<bool>{false, false, true, false}));
    EXPECT_THAT(listed.body, ::testing::Not(HasSubstr("token-value")));

    // A backup that is not JSON says so instead of listing paths, and so does the commit after it.
    write_file(server().backup_dir() / "tarnwick.json", R"({"botToken": "cut-token-value)");
    git({"add", "tarnwick.json"});
    git({"commit", "-q", "-m", "Backup tarnwick.json (manual) broken"});
    add_backups(8, 8);
    listed = post("/commits", R"({"page_size": 2})");
    commits = listed.json().at("commits");
    EXPECT_EQ(commits[0].at("changed_paths_error"), "tarnwick.json in the previous commit is not valid JSON");
    EXPECT_EQ(commits[1].at("changed_paths_error"), "tarnwick.json in this commit is not valid JSON");
    EXPECT_EQ(commits[1].at("changed_paths"), Json::array());
    EXPECT_THAT(listed.body, ::testing::Not(HasSubstr("token-value")));
}

TEST_F(ConfigRestoreApiTest, RestoreRewritesTheFileAndRestartsTheGateway) {
    // HEAD holds version(3), HEAD~1 holds version(2) and HEAD~2 holds version(1).
    add_backups(1, 3);
    const std::string newest = head();
    // A 10-character prefix of a commit id is accepted.
    const std::string abbreviated = commit_at(2).substr(0, 10);
    for (const std::string& sha : {abbreviated, commit_at(1)}) {
        const int restarts_before = restarts();
        const HttpResponse response = post("/restore", Json{{"sha", sha}}.dump());
        ASSERT_EQ(response.status, 200) << response.body;
        const Json answer = response.json();
        EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"message", "success", "restored_sha", "error"}));
        EXPECT_EQ(answer.at("message"), "Config restored and tarnwick restarted");
        EXPECT_EQ(answer.at("success"), true);
        // The id is echoed exactly as sent, including the abbreviated prefix.
        EXPECT_EQ(answer.at("restored_sha"), sha);
        EXPECT_EQ(answer.at("error"), nullptr);
        EXPECT_EQ(restarts(), restarts_before + 1);
        const Json settings = json_io::parse(read_file(server().tarnwick_dir() / "server-config.json"));
        // The recorded path is the backup file path joined with the requested id by "@".
        EXPECT_EQ(settings.at("last_backup_path"), (server().backup_dir() / "tarnwick.json").string() + "@" + sha);
    }
    // The second restore (HEAD~1) wins. Restoring changes only the live file and never moves HEAD.
    EXPECT_EQ(live(), version(2));
    EXPECT_EQ(head(), newest);
    EXPECT_EQ(read_file(stand_in_state(server()) / "state"), "running\n");
}

TEST_F(ConfigRestoreApiTest, RefusedIdsRunNoCommand) {
    add_backups(1, 1);
    const std::string before = live();
    const std::string tree = git({"rev-parse", "HEAD^{tree}"});
    // Refused: a revision expression, texts that look like options, a tree id (not a commit), an
    // unknown hex id, and shell syntax. Both the restore and file endpoints answer 404 for each.
    for (const std::string& sha : {std::string("HEAD~1"), std::string("-x"), std::string("--help"), tree,
                                   std::string("0123456789abcdef"), std::string("$(touch pwned)")}) {
        const HttpResponse response = post("/restore", Json{{"sha", sha}}.dump());
        EXPECT_EQ(response.status, 404) << sha;
        EXPECT_EQ(response.json().at("detail"), "Commit " + sha + " not found");
        EXPECT_EQ(post("/file", Json{{"sha", sha}}.dump()).status, 404) << sha;
    }
    // A body without sha fails validation instead of lookup.
    EXPECT_EQ(post("/restore", "{}").status, 422);
    EXPECT_EQ(restarts(), 0);
    EXPECT_EQ(live(), before);
}

TEST_F(ConfigRestoreApiTest, FailedRestartKeepsTheRestore) {
    // HEAD~1 holds version(1). restore-previous restores it even though each case first overwrites
    // the live file with version(7).
    add_backups(1, 2);
    struct Case {
        std::vector<std::string> control;
        std::string message;
        Json error;
    };
    const std::vector<Case> cases = {
        {{"TARNWICK_STANDIN_RESTART_STDERR=unit failed\\n", "TARNWICK_STANDIN_RESTART_EXIT=3"},
         "Config restored but restart failed: unit failed\n", "unit failed\n"},
        // A failure with nothing on standard error: the success message, and "" as the error.
        {{"TARNWICK_STANDIN_RESTART_EXIT=1"}, "Config restored to previous commit and tarnwick restarted", ""},
    };
    for (const auto& c : cases) {
        control(server(), c.control);
        write_file(server().tarnwick_dir() / "tarnwick.json", version(7));
        const HttpResponse response = post("/restore-previous");
        ASSERT_EQ(response.status, 200) << response.body;
        const Json answer = response.json();
        EXPECT_EQ(answer.at("success"), true);
        EXPECT_EQ(answer.at("restored_sha"), commit_at(1));
        EXPECT_EQ(answer.at("error"), c.error);
        EXPECT_EQ(answer.at("message"), c.message);
        EXPECT_EQ(live(), version(1));
    }
}

TEST_F(ConfigRestoreApiTest, SmartRestoreAlternatesAndKeepsUnrecordedContent) {
    add_backups(1, 2);
    const std::size_t refs_before = unrecorded_refs().size();
    // The live file holds a hand edit that no backup has seen.
    write_file(server().tarnwick_dir() / "tarnwick.json", R"({"hand": "edit"})");

    // With an unrecorded edit the first call restores HEAD. After that the calls alternate:
    // HEAD~1, then HEAD again, which leaves version(2) live.
    const std::vector<std::string> expected = {head(), commit_at(1), head()};
    for (const std::string& sha : expected) {
        const HttpResponse response = post("/smart-restore-previous");
        ASSERT_EQ(response.status, 200) << response.body;
        EXPECT_EQ(response.json().at("message"), "Config smart restored and tarnwick restarted");
        EXPECT_EQ(response.json().at("restored_sha"), sha);
    }
    EXPECT_EQ(live(), version(2));

    const std::vector<std::string> refs = unrecorded_refs();
    // Only the hand edit is kept. The later calls start from content that is already in the
    // history, so exactly one new ref is expected.
    ASSERT_EQ(refs.size(), refs_before + 1);
    const std::string& kept = refs.back();
    // The name is eight digits, a T and six digits, with an optional "-number" suffix. The kept
    // commit's file holds the edit, and the ref name also appears in the server log.
    ASSERT_TRUE(std::regex_match(kept, std::regex(R"(refs/unrecorded/\d{8}T\d{6}(-\d+)?)"))) << kept;
    EXPECT_EQ(git({"show", kept + ":tarnwick.json"}), R"({"hand": "edit"})");
    EXPECT_TRUE(server().wait_for_log(kept));
}

TEST_F(ConfigRestoreApiTest, FileShowsACommitBesideItsParent) {
    add_backups(1, 1);
    // The parentless commit holds the version(0) seed, whatever other tests have added since.
    const std::string root = git({"rev-list", "--max-parents=0", "HEAD"});
    // An 8-character prefix is accepted, and the answer gives the full id. The root commit has
    // null for both parent fields.
    const Json first = post("/file", Json{{"sha", root.substr(0, 8)}}.dump()).json();
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"sha", "parent_sha", "content", "parent_content"}));
    EXPECT_EQ(first.at("sha"), root);
    EXPECT_EQ(first.at("parent_sha"), nullptr);
    EXPECT_EQ(first.at("content"), version(0));
    EXPECT_EQ(first.at("parent_content"), nullptr);

    const Json later = post("/file", Json{{"sha", head()}}.dump()).json();
    EXPECT_EQ(later.at("parent_sha"), commit_at(1));
    EXPECT_EQ(later.at("content"), version(1));
    // The parent's content comes straight from git, whatever commit lies below HEAD in the shared
    // history.
    EXPECT_EQ(later.at("parent_content"), git({"show", commit_at(1) + ":tarnwick.json"}));

    EXPECT_EQ(post("/file", R"({"sha": "0123456789abcdef0123"})").json().at("detail"),
              "Commit 0123456789abcdef0123 not found");
    EXPECT_EQ(http_post_json(port(), "/api/config-restore/file", Json{{"sha", head()}}.dump()).status, 401);
}

}  // namespace
}  // namespace tc::api_test
