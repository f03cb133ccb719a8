// Messaging channels: the merge rule, each platform's record, and the write and removal of an
// entry through the store.
#include "services/config_manager/channel_settings.hpp"
#include "store_test_support.hpp"

namespace tc::testing {
namespace {

// Each row parses the stored entry and the request, merges them, and compares the compact dump, so
// member order is checked as well as content. An empty string from the request replaces a stored
// value only when that value is itself empty (empty string, false, 0, [], {} or null). Stored
// "123:abc" under a request "" therefore stays "123:abc", while a request null, false or 0 always
// replaces.
TEST(ChannelMerge, RuleTable) {
    struct Case {
        const char* name;
        const char* existing;  // "null" for no entry
        const char* request;
        // When true, the request's "platform" member survives the merge, which validation needs.
        // When false it is always dropped, even if stored or sent.
        bool keep_platform;
        // Expected dump with dump(..., -1), which writes no spaces. Existing members keep their
        // place and new ones follow in request order.
        const char* merged;
    };
    const Case cases[] = {
        {"new entry keeps request order", "null", R"({"b": 1, "a": 2})", false, R"({"b":1,"a":2})"},
        {"replaced in place, new appended", R"({"x": 1, "y": 2})", R"({"z": 3, "x": 9})", false,
         R"({"x":9,"y":2,"z":3})"},
        {"empty text keeps a stored text", R"({"botToken": "123:abc"})", R"({"botToken": ""})", false,
         R"({"botToken":"123:abc"})"},
        {"empty text keeps true, numbers, lists, objects",
         R"({"t": true, "n": 5, "l": [1], "o": {"k": 1}})", R"({"t": "", "n": "", "l": "", "o": ""})", false,
         R"({"t":true,"n":5,"l":[1],"o":{"k":1}})"},
        {"empty text replaces empty stored values",
         R"({"s": "", "f": false, "z": 0, "l": [], "o": {}, "n": null})",
         R"({"s": "", "f": "", "z": "", "l": "", "o": "", "n": ""})", false,
         R"({"s":"","f":"","z":"","l":"","o":"","n":""})"},
        {"empty text for a new member is stored", R"({})", R"({"a": ""})", false, R"({"a":""})"},
        {"null is stored, not removed", R"({"dmPolicy": "open"})", R"({"dmPolicy": null})", false,
         R"({"dmPolicy":null})"},
        {"false and zero replace", R"({"enabled": true, "n": 3})", R"({"enabled": false, "n": 0})", false,
         R"({"enabled":false,"n":0})"},
        {"platform is never written", R"({"a": 1})", R"({"platform": "telegram", "b": 2})", false,
         R"({"a":1,"b":2})"},
        {"validation takes platform", R"({"a": 1})", R"({"platform": "feishu"})", true,
         R"({"a":1,"platform":"feishu"})"},
        {"an entry that is no object starts empty", R"("junk")", R"({"a": 1})", false, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        // parse("null") and the "junk" string are both not objects, so the merge starts from an
        // empty object in those rows.
        const Json merged =
            channels::merge_channel_settings(json_io::parse(c.existing), json_io::parse(c.request), c.keep_platform);
        // The case name is streamed so a failure names its row.
        EXPECT_EQ(json_io::dump(merged, -1), c.merged) << c.name;
    }
}

// An invalid setting yields exactly one error string. Every failed member is joined into it with
// "; " under a count and the record type name.
TEST(ChannelValidation, PlatformTables) {
    struct Case {
        const char* platform;
        const char* settings;
        bool valid;
        const char* report_part;  // a part of the report when invalid
    };
    // The five members DingTalk requires. The string opened with "{" is left unclosed so each
    // variant can append its own tail and closing brace.
    const char* dingtalk_base =
        R"("clientId": "c", "clientSecret": "s", "robotCode": "r", "corpId": "o", "agentId": "a")";
    const std::string ding = std::string("{") + dingtalk_base;
    // Without a messageType the card rule still applies, so the card form is the default.
    const std::string ding_card = ding + R"(, "cardTemplateId": "tpl"})";
    const std::string ding_markdown = ding + R"(, "messageType": "markdown"})";
    const std::string ding_no_template = ding + "}";
    const std::string ding_empty_template = ding + R"(, "cardTemplateId": ""})";
    // Unlike Telegram, where a null dmPolicy is accepted, DingTalk rejects it.
    const std::string ding_null_policy = ding + R"(, "messageType": "markdown", "dmPolicy": null})";
    const Case cases[] = {
        {"telegram", R"({"botToken": "t"})", true, ""},
        {"telegram", R"({"botToken": "t", "dmPolicy": null, "allowFrom": null, "extra": {"any": [1]}})", true, ""},
        {"telegram", R"({})", false, "botToken: Field required"},
        {"telegram", R"({"botToken": ""})", false, "botToken: String should have at least 1 character"},
        {"telegram", R"({"botToken": "t", "dmHistoryLimit": -1})", false,
         "dmHistoryLimit: Input should be greater than or equal to 0"},
        {"telegram", R"({"botToken": "t", "dmHistoryLimit": 0})", true, ""},
        {"telegram", R"({"botToken": "t", "dmPolicy": "sometimes"})", false,
         "dmPolicy: Input should be 'allowlist', 'open' or 'closed'"},
        {"telegram", R"({"botToken": "t", "streamMode": "full", "actions": {"react": true}})", true, ""},
        {"telegram", R"({"botToken": "t", "actions": {"react": "yes"}})", false, "actions.react"},
        {"telegram", R"({"botToken": "t", "platform": "telegram"})", true, ""},
        {"telegram", R"({"botToken": "t", "platform": "feishu"})", false, "platform: Input should be 'telegram'"},
        // Every failed member is named in the one report.
        {"telegram", R"({"enabled": "yes", "dmHistoryLimit": -1})", false,
         "3 validation errors for TelegramChannelConfig: enabled: Input should be a valid boolean; botToken: "
         "Field required; dmHistoryLimit: Input should be greater than or equal to 0"},
        {"dingtalk", ding_card.c_str(), true, ""},
        {"dingtalk", ding_markdown.c_str(), true, ""},
        {"dingtalk", ding_no_template.c_str(), false, "cardTemplateId is required when messageType is 'card'"},
        {"dingtalk", ding_empty_template.c_str(), false, "cardTemplateId is required when messageType is 'card'"},
        {"dingtalk", ding_null_policy.c_str(), false, "dmPolicy: Input should be"},
        {"dingtalk", R"({"messageType": "markdown"})", false, "clientSecret: Field required"},
        {"feishu", R"({"appId": "a", "appSecret": "s", "domain": "lark"})", true, ""},
        {"feishu", R"({"appId": "a", "appSecret": "s", "domain": "larksuite"})", false,
         "domain: Input should be 'feishu' or 'lark'"},
        {"feishu", R"({"appId": "a", "appSecret": "s", "renderMode": "html"})", false, "renderMode"},
        {"slack", R"({})", false, "Unsupported platform: slack"},
    };
    for (const auto& c : cases) {
        // The DingTalk rows hold c_str() pointers into the strings above. Those strings live until
        // the test ends, so the pointers stay valid through this loop.
        const auto check = channels::check_channel_settings(c.platform, json_io::parse(c.settings));
        EXPECT_EQ(check.valid, c.valid) << c.platform << " " << c.settings;
        if (c.valid) {
            EXPECT_TRUE(check.errors.empty()) << c.settings;
        } else {
            // ASSERT stops this case on a count mismatch, so errors[0] is never read from an empty
            // vector.
            ASSERT_EQ(check.errors.size(), 1u) << c.settings;
            EXPECT_NE(check.errors[0].find(c.report_part), std::string::npos) << check.errors[0];
        }
    }
}

// appSecret has the wrong type and domain is outside the allowed pair. The report must name both
// members without echoing either value.
TEST(ChannelValidation, ReportNeverQuotesValues) {
    const auto check = channels::check_channel_settings(
        "feishu", json_io::parse(R"({"appId": "a", "appSecret": 12345678, "domain": "secret-domain"})"));
    // ASSERT ends the test if the settings were accepted.
    ASSERT_FALSE(check.valid);
    EXPECT_EQ(check.errors[0].find("12345678"), std::string::npos);
    EXPECT_EQ(check.errors[0].find("secret-domain"), std::string::npos);
}

// The gateway file is seeded with a slack and a telegram entry before the store is built, so every
// test starts with both in memory. Slack fails validation yet is still stored and listed.
class ChannelStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_bytes(tarnwick_file(), R"({"channels": {"slack": {"x": 1}, "telegram": {"botToken": "111:stored"}}})");
        store_ = make_store();
    }
    // Reads the file anew on each call, unlike the store, which answers from memory.
    Json on_disk() const { return json_io::parse(read_bytes(tarnwick_file())); }
    // Counts commits in the backup repository. Tests compare counts before and after to see
    // whether a write made a backup.
    std::size_t commits() const { return commit_subjects(store_->backup_repo_dir()).size(); }
    std::unique_ptr<TestStore> store_;
};

TEST_F(ChannelStoreTest, ReadsAnswerFromMemory) {
    auto [entry, exists] = store_->get_channel_config("telegram");
    EXPECT_TRUE(exists);
    EXPECT_EQ(entry, json_io::parse(R"({"botToken": "111:stored"})"));
    // A missing entry gives a null config and exists false.
    EXPECT_TRUE(store_->get_channel_config("feishu").config.is_null());
    EXPECT_FALSE(store_->get_channel_config("feishu").exists);
    // An outside edit is not seen until the next write reloads.
    write_bytes(tarnwick_file(), R"({"channels": {"feishu": null}})");
    // Still the two entries loaded at start, not the single one now on disk.
    EXPECT_EQ(store_->list_channel_configs().size(), 2u);
    // Removing an absent entry still reloads the file, so the outside edit becomes visible.
    ASSERT_TRUE(store_->delete_channel_config("dingtalk").success);
    EXPECT_EQ(store_->list_channel_configs(), json_io::parse(R"({"feishu": null})"));
    // A present member whose value is null counts as not existing.
    EXPECT_TRUE(store_->get_channel_config("feishu").config.is_null());
    EXPECT_FALSE(store_->get_channel_config("feishu").exists);
}

// Validation merges the request into the stored entry first. The empty botToken keeps "111:stored"
// and passes. Feishu has nothing stored, so its empty appSecret stands and appId is missing.
TEST_F(ChannelStoreTest, ValidationSeesTheStoredEntry) {
    EXPECT_TRUE(store_->validate_channel_config("telegram", json_io::parse(R"({"botToken": ""})")).valid);
    EXPECT_FALSE(store_->validate_channel_config("feishu", json_io::parse(R"({"appSecret": ""})")).valid);
}

TEST_F(ChannelStoreTest, SetMergesIntoTheReloadedEntryAndCommits) {
    // An edit by hand since the last load is merged with, not overwritten.
    write_bytes(tarnwick_file(), R"({"channels": {"telegram": {"botToken": "111:stored", "byHand": 1}}, "x": 2})");
    const auto before = commits();
    auto [saved, backup] = store_->set_channel_config(
        "telegram", json_io::parse(R"({"platform": "telegram", "botToken": "", "dmPolicy": null})"));
    EXPECT_TRUE(saved);
    EXPECT_TRUE(backup.has_value());
    EXPECT_EQ(json_io::dump(on_disk(), -1),
              R"({"channels":{"telegram":{"botToken":"111:stored","byHand":1,"dmPolicy":null}},"x":2})");
    EXPECT_EQ(commits(), before + 2);  // the outside edit, then the write

    // A set that changes nothing adds no commit and still succeeds.
    EXPECT_TRUE(store_->set_channel_config("telegram", Json::object()).success);
    EXPECT_EQ(commits(), before + 2);
}

TEST_F(ChannelStoreTest, FirstSetStoresOnlyWhatWasSent) {
    // The file now has no channels member, so the reload also drops the slack and telegram entries
    // seeded at start.
    write_bytes(tarnwick_file(), R"({"gateway": {"port": 1}})");
    ASSERT_TRUE(store_->set_channel_config("telegram", json_io::parse(R"({"botToken": "222:new"})")).success);
    // channels is appended after the existing top-level members and holds only the sent entry.
    EXPECT_EQ(json_io::dump(on_disk(), -1), R"({"gateway":{"port":1},"channels":{"telegram":{"botToken":"222:new"}}})");
}

// channels is an array, so the set is refused with saved false and the file stays byte-identical.
TEST_F(ChannelStoreTest, ChannelsThatAreNoObjectAreLeftAlone) {
    write_bytes(tarnwick_file(), R"({"channels": ["kept"]})");
    const std::string before = read_bytes(tarnwick_file());
    auto [saved, backup] = store_->set_channel_config("telegram", json_io::parse(R"({"botToken": "t"})"));
    EXPECT_FALSE(saved);
    EXPECT_EQ(read_bytes(tarnwick_file()), before);
}

TEST_F(ChannelStoreTest, DeleteRemovesOnlyThatEntry) {
    const auto before = commits();
    auto [saved, backup, deleted] = store_->delete_channel_config("telegram");
    EXPECT_TRUE(saved && deleted && backup.has_value());
    // Only slack remains, in its original form.
    EXPECT_EQ(json_io::dump(on_disk(), -1), R"({"channels":{"slack":{"x":1}}})");
    EXPECT_EQ(commits(), before + 1);

    ASSERT_TRUE(store_->delete_channel_config("slack").success);
    EXPECT_EQ(json_io::dump(on_disk(), -1), R"({"channels":{}})");  // the empty object stays

    // Nothing to remove: success, no write, no commit.
    const std::string file = read_bytes(tarnwick_file());
    const auto commits_now = commits();
    // Success with deleted false. A backup reference is still returned although nothing was
    // written.
    auto [ok, reference, removed] = store_->delete_channel_config("feishu");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(removed);
    EXPECT_TRUE(reference.has_value());
    EXPECT_EQ(read_bytes(tarnwick_file()), file);
    EXPECT_EQ(commits(), commits_now);
}

// The set logs through the store. The explicit line then shows that the stored Telegram token and
// the newly set Feishu secret are both masked in any logger's output.
TEST_F(ChannelStoreTest, ChannelSecretsNeverReachTheLog) {
    LogCapture log;
    ASSERT_TRUE(store_->set_channel_config("feishu", json_io::parse(R"({"appId": "a", "appSecret": "feishu-app-secret"})")).success);
    // Flushing first makes everything the set logged reach the capture before it is checked.
    spdlog::default_logger()->flush();
    log::get("test")->info("stored 111:stored and feishu-app-secret");
    EXPECT_FALSE(log.contains("111:stored"));
    EXPECT_FALSE(log.contains("feishu-app-secret"));
}

}  // namespace
}  // namespace tc::testing
