// /api/channel: the five endpoints against the real server, the file and the backup commits
// each write leaves.
#include <gtest/gtest.h>

#include <thread>

#include "http_client.hpp"
#include "server_process.hpp"
#include "shared_server.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;

// The token this fixture's server is started with, sent by every request except the two 401
// checks.
constexpr const char* kChannelToken = "channel-test-token";
const Headers kChannelAuth{{"Authorization", std::string("Bearer ") + kChannelToken}};

// Each test starts its own server, not a shared one, because the tests write the gateway file and
// count backup commits. The starting file holds a gateway member and a slack channel, so the tests
// can show that writes keep members they do not touch.
class ChannelApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(
            ServerOptions()
                .with_env("TARNWICK_CONSOLE_API_TOKEN", kChannelToken)
                .with_home_file(".tarnwick/tarnwick.json", R"({"gateway": {"port": 1}, "channels": {"slack": {"x": 1}}})"));
        server_->start();
    }
    // On a failure, prints the server's description to stderr to help diagnose it.
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->describe() << "\n";
    }
    HttpResponse post(const std::string& path, const std::string& body) {
        return http_post_json(server_->port(), "/api/channel" + path, body, kChannelAuth);
    }
    // Reads the gateway file from disk rather than through the API, so it shows what a write
    // really left.
    Json file() const { return json_io::parse(read_file(server_->tarnwick_dir() / "tarnwick.json")); }
    // Returns commit subjects newest first, as git log prints them, so commits()[0] is the latest
    // commit. The loop keeps only lines that end in '\n'; for example "b\na\n" gives {"b", "a"}.
    std::vector<std::string> commits() const {
        const std::string log = run_command({"git", "-C", server_->backup_dir().string(), "log", "--format=%s"});
        std::vector<std::string> subjects;
        for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
            subjects.push_back(log.substr(start, end - start));
        }
        return subjects;
    }
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ChannelApiTest, SetGetListValidateDelete) {
    const auto start_commits = commits().size();
    // The config carries a "platform" member, but the stored entry below lacks it, and telegram is
    // appended after slack with the gateway member untouched.
    HttpResponse set = post("/set", R"({"platform": "telegram", "config": {"botToken": "123:tok", "platform": "telegram"}})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json(), (Json{{"success", true},
                                {"message", "Channel configuration for telegram saved successfully"},
                                {"platform", "telegram"},
                                {"backup_created", true},
                                {"config_path", (server_->tarnwick_dir() / "tarnwick.json").string()}}));
    // A dump with indent -1 is compact, so this comparison also checks member order.
    EXPECT_EQ(json_io::dump(file(), -1), R"({"gateway":{"port":1},"channels":{"slack":{"x":1},"telegram":{"botToken":"123:tok"}}})");
    EXPECT_EQ(commits().size(), start_commits + 1);
    // A write that changes the file adds exactly one commit, and its subject is marked
    // (post-api-write).
    EXPECT_NE(commits()[0].find("(post-api-write)"), std::string::npos);

    // "" keeps the stored token; a set that changes nothing succeeds without a commit.
    ASSERT_EQ(post("/set", R"({"platform": "telegram", "config": {"botToken": ""}})").status, 200);
    // The commit count is unchanged, so the set above with an empty botToken left the file as it
    // was.
    EXPECT_EQ(commits().size(), start_commits + 1);

    EXPECT_EQ(post("/get", R"({"platform": "telegram"})").json(),
              json_io::parse(R"({"success": true, "message": "Channel configuration for telegram",
                  "platform": "telegram", "config": {"botToken": "123:tok"}, "exists": true})"));
    // Asking for an unconfigured platform still succeeds, with config null and exists false.
    EXPECT_EQ(post("/get", R"({"platform": "feishu"})").json(),
              json_io::parse(R"({"success": true, "message": "Channel configuration for feishu",
                  "platform": "feishu", "config": null, "exists": false})"));
    EXPECT_EQ(http_get(server_->port(), "/api/channel/list", kChannelAuth).json(),
              json_io::parse(R"({"success": true, "message": "Channel configurations retrieved successfully",
                  "channels": {"slack": {"x": 1}, "telegram": {"botToken": "123:tok"}},
                  "configured_platforms": ["slack", "telegram"]})"));

    // Validation answers 200 even for an invalid config. The single error string must name each of
    // the four missing dingtalk members.
    HttpResponse check = post("/validate", R"({"platform": "dingtalk", "config": {"clientId": "c"}})");
    ASSERT_EQ(check.status, 200);
    const Json verdict = check.json();
    EXPECT_EQ(verdict["message"], "Configuration validation completed");
    EXPECT_EQ(verdict["valid"], false);
    ASSERT_EQ(verdict["errors"].size(), 1u);
    for (const char* member : {"clientSecret", "robotCode", "corpId", "agentId"}) {
        EXPECT_NE(verdict["errors"][0].get<std::string>().find(member), std::string::npos) << member;
    }

    // All five members are present, yet set refuses with 400. The detail starts with the "Invalid
    // configuration: " prefix and cites the cardTemplateId rule, and the file gains no dingtalk
    // entry.
    HttpResponse refused = post("/set", R"({"platform": "dingtalk", "config": {"clientId": "c", "clientSecret": "s",
        "robotCode": "r", "corpId": "o", "agentId": "a"}})");
    EXPECT_EQ(refused.status, 400);
    const std::string detail = refused.json()["detail"];
    EXPECT_EQ(detail.rfind("Invalid configuration: ", 0), 0u) << detail;
    EXPECT_NE(detail.find("cardTemplateId is required when messageType is 'card'"), std::string::npos) << detail;
    EXPECT_FALSE(file()["channels"].contains("dingtalk"));

    HttpResponse removed = post("/delete", R"({"platform": "telegram"})");
    EXPECT_EQ(removed.json(), json_io::parse(R"({"success": true, "message": "Channel telegram deleted",
        "platform": "telegram", "backup_created": true, "deleted": true})"));
    EXPECT_EQ(json_io::dump(file(), -1), R"({"gateway":{"port":1},"channels":{"slack":{"x":1}}})");
    // Deleting an absent platform reports deleted false but backup_created true, and the file
    // stays byte for byte the same.
    const std::string before = read_file(server_->tarnwick_dir() / "tarnwick.json");
    EXPECT_EQ(post("/delete", R"({"platform": "feishu"})").json(),
              json_io::parse(R"({"success": true, "message": "Channel feishu not found", "platform": "feishu",
                  "backup_created": true, "deleted": false})"));
    EXPECT_EQ(read_file(server_->tarnwick_dir() / "tarnwick.json"), before);
}

// After a set, the file is rewritten by hand. A set with botToken "" keeps whatever the file
// holds, so the check runs against the hand-edited entry.
TEST_F(ChannelApiTest, HandEditSinceTheLastWriteIsPartOfTheCheckedEntry) {
    ASSERT_EQ(post("/set", R"({"platform": "telegram", "config": {"botToken": "123:tok"}})").status, 200);
    const auto start_commits = commits().size();
    // The token removed by hand: "" (keep the stored token) now leaves the entry without one.
    const fs::path live = server_->tarnwick_dir() / "tarnwick.json";
    const std::string by_hand = R"({"channels": {"telegram": {"enabled": true}}})";
    write_file(live, by_hand);
    HttpResponse refused = post("/set", R"({"platform": "telegram", "config": {"botToken": "", "dmPolicy": "open"}})");
    // The hand-written entry has no botToken, so the merged entry fails validation. The file keeps
    // the hand edit, and one (pre-update) commit records it.
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json()["detail"],
              "Invalid configuration: 1 validation error for TelegramChannelConfig: botToken: String should have at least 1 "
              "character");
    EXPECT_EQ(read_file(live), by_hand);
    EXPECT_EQ(commits().size(), start_commits + 1);  // the hand edit, backed up before the check
    EXPECT_EQ(commits()[0].find("(pre-update)") != std::string::npos, true) << commits()[0];

    // And the other way: a token put in by hand makes the same request valid.
    write_file(live, R"({"channels": {"telegram": {"botToken": "456:by-hand"}}})");
    // Now the file holds a token written by hand. The "" keeps that token and dmPolicy is merged
    // in, so the request that failed above succeeds.
    HttpResponse saved = post("/set", R"({"platform": "telegram", "config": {"botToken": "", "dmPolicy": "open"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_io::dump(file(), -1), R"({"channels":{"telegram":{"botToken":"456:by-hand","dmPolicy":"open"}}})");
}

// Bodies missing a required member, with a config that is not an object, or with a platform the
// records do not cover get 422. Requests without the header get 401.
TEST_F(ChannelApiTest, RequestsOutsideTheRecordsAndWithoutTokenAreRefused) {
    struct Case {
        const char* path;
        const char* body;
        int status;
    };
    const Case cases[] = {
        {"/get", R"({"platform": "slack"})", 422},
        {"/set", R"({"platform": "telegram"})", 422},
        {"/set", R"({"platform": "telegram", "config": "botToken"})", 422},
        {"/validate", R"({"platform": "whatsapp", "config": {}})", 422},
        {"/delete", R"({})", 422},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body).status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(http_post_json(server_->port(), "/api/channel/get", R"({"platform": "telegram"})").status, 401);
    EXPECT_EQ(http_get(server_->port(), "/api/channel/list").status, 401);
}

// Twenty threads set three platforms in turn, and each adds its own note member. For example, i=4
// targets feishu (4 % 3 = 1) with note4: 4. Each write merges into the stored entry, so every note
// must survive and every write must add its own commit.
TEST_F(ChannelApiTest, ConcurrentWritesAllLandEachInItsOwnCommit) {
    const auto start_commits = commits().size();
    const char* bases[] = {R"("botToken": "t")", R"("appId": "a", "appSecret": "s")",
                           R"("clientId": "c", "clientSecret": "s", "robotCode": "r", "corpId": "o", "agentId": "a",
                              "messageType": "markdown")"};
    const char* platforms[] = {"telegram", "feishu", "dingtalk"};
    std::vector<std::thread> clients;
    std::vector<int> statuses(20, 0);
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&, i] {
            const std::string body = std::string(R"({"platform": ")") + platforms[i % 3] + R"(", "config": {)" +
                                     bases[i % 3] + R"(, "note)" + std::to_string(i) + R"(": )" + std::to_string(i) + "}}";
            // Each write waits for the ones queued before it: a generous wait, and no throw out of the thread.
            try {
                // Each connection waits up to 120 s for its answer.
                HttpConnection connection(server_->port(), std::chrono::seconds(120));
                HttpRequest request("POST", "/api/channel/set");
                request.json_body(body).header("Authorization", kChannelAuth[0].second);
                connection.send(request);
                statuses[i] = connection.read_response().status;
            } catch (const std::exception&) {
                // Any exception is recorded as status -1, so the thread never throws and the check
                // after the joins reports it.
                statuses[i] = -1;
            }
        });
    }
    for (auto& client : clients) client.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(statuses[i], 200) << i;
    const Json channels = file()["channels"];
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(channels[platforms[i % 3]]["note" + std::to_string(i)], i) << i;
    }
    EXPECT_EQ(commits().size(), start_commits + 20);
}

}  // namespace
}  // namespace tc::api_test
