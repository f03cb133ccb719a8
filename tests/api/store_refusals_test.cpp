// Writes never make the gateway file worse: a tarnwick.json the console cannot read is answered
// 409 by every write and left as it is until a restore repairs it, and a write whose file would
// be larger than the console reads (a huge catalogue) is answered 413 with nothing written.
#include <gtest/gtest.h>

#include <filesystem>

#include "shared_server.hpp"
#include "stand_in_provider.hpp"
#include "stand_ins.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGood = R"({"gateway": {"port": 1}, "channels": {"slack": {"x": 1}}})";
constexpr std::size_t kMostTheConsoleReads = std::size_t{64} << 20;

struct GoodFileServer {
    static ServerOptions options() { return ServerOptions().with_home_file(".tarnwick/tarnwick.json", kGood); }
};

class UnreadableFileApiTest : public SharedServerTest<GoodFileServer> {
protected:
    static fs::path live_path() { return server().tarnwick_dir() / "tarnwick.json"; }
    static std::string git(const std::vector<std::string>& args) { return server().backup_git(args); }
    static std::size_t commits() { return std::stoul(git({"rev-list", "--count", "HEAD"})); }
};

TEST_F(UnreadableFileApiTest, WritesAreRefusedUntilARestoreRepairsTheFile) {
    reset_stand_ins(server());  // the restore's gateway restart
    // A store turn: the start-up's periodic check, queued before it, has run by the time it answers.
    ASSERT_EQ(http_post_json(port(), "/api/config-restore/commits", "{}").status, 200);
    const std::string start_commit = git({"rev-parse", "HEAD"});

    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string reason;
    };
    const Case cases[] = {
        {"invalid JSON", [] { write_file(live_path(), R"({"gateway": )"); },
         "invalid JSON: parse error at line 1, column 13: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"JSON array", [] { write_file(live_path(), R"([{"gateway": {"port": 1}}])"); }, "not a JSON object"},
        // Sparse: one byte past the limit costs no disk.
        {"over the size limit",
         [] {
             write_file(live_path(), kGood);
             fs::resize_file(live_path(), kMostTheConsoleReads + 1);
         },
         "larger than 67108864 bytes"},
    };
    struct Write {
        const char* path;
        const char* body;
    };
    const Write writes[] = {
        {"/api/channel/set", R"({"platform": "telegram", "config": {"botToken": "123:tok"}})"},
        {"/api/model_provider/default-model", R"({"model_name": "Kimi-K2.5"})"},
        {"/api/manual-json-operation/set", R"({"jsonpath": "$.gateway.port", "value": 2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const std::string spoiled = read_file(live_path());
        const std::size_t history = commits();
        for (const Write& write : writes) {
            SCOPED_TRACE(write.path);
            HttpResponse r = http_post_json(port(), write.path, write.body);
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_EQ(r.json(), (Json{{"detail", "tarnwick.json cannot be read (" + c.reason +
                                                     "); fix it or restore a version first"}}));
        }
        EXPECT_TRUE(read_file(live_path()) == spoiled);  // byte for byte (no 64 MiB diff on failure)
        EXPECT_EQ(commits(), history);

        // A restore of an earlier version repairs it, and the next write goes through.
        HttpResponse restored = http_post_json(port(), "/api/config-restore/restore",
                                               Json{{"sha", start_commit}}.dump());
        ASSERT_EQ(restored.status, 200) << restored.body;
        EXPECT_EQ(read_file(live_path()), kGood);
        HttpResponse set = http_post_json(port(), writes[0].path, writes[0].body);
        ASSERT_EQ(set.status, 200) << set.body;
        const Json file = json_io::parse(read_file(live_path()));
        EXPECT_EQ(file["gateway"]["port"], 1);
        EXPECT_EQ(file["channels"]["telegram"]["botToken"], "123:tok");
    }
}

TEST_F(UnreadableFileApiTest, WritingRoutesDeclareTheRefusals) {
    const Json description = http_get(port(), "/openapi.json").json();
    for (const char* path : {"/api/channel/set", "/api/channel/delete", "/api/model_provider/apikey",
                             "/api/model_provider/refresh-models", "/api/model_provider/default-model",
                             "/api/model_provider/fallback-models", "/api/model_provider/memory-search-model",
                             "/api/model_provider/force-rollback"}) {
        SCOPED_TRACE(path);
        const Json& responses = description["paths"][path]["post"]["responses"];
        EXPECT_TRUE(responses.contains("409"));
        EXPECT_TRUE(responses.contains("413"));
    }
}

// ----- a catalogue too large for the file -----

constexpr const char* kKey = "sk-stand-in-huge-0001";
// Written out, these are about 70 MB of tarnwick.json: more than the console reads back.
constexpr const char* kHugeCatalogue = "140000";

class HugeCatalogueApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider_ = std::make_unique<StandInProvider>(std::vector<std::string>{"--key", kKey, "--models", kHugeCatalogue});
        server_ = std::make_unique<ServerProcess>(
            ServerOptions()
                .with_env("VORQA_CODE_BASE_URL", provider_->base_url())
                .with_env("VORQA_DASHBOARD_URL", provider_->dashboard_url())
                .with_env("no_proxy", "127.0.0.1,localhost")
                .with_home_file(".tarnwick/tarnwick.json",
                                R"({"agents": {"defaults": {"model": {"primary": "vorqa/Model-1"}}}, "keep": true})"));
        server_->start();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << server_->describe() << "\n";
    }
    std::string live() const { return read_file(server_->tarnwick_dir() / "tarnwick.json"); }
    std::size_t commits() const {
        return std::stoul(run_command({"git", "-C", server_->backup_dir().string(), "rev-list", "--count", "HEAD"}));
    }
    std::unique_ptr<StandInProvider> provider_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(HugeCatalogueApiTest, RefreshIsRefusedAndWritesNothing) {
    ASSERT_EQ(http_post_json(server_->port(), "/api/model_provider/apikey", Json{{"apikey", kKey}}.dump()).status, 200);
    const std::string before = live();
    const std::size_t history = commits();

    // Building and measuring 140,000 entries takes a while on a busy machine.
    HttpConnection connection(server_->port(), std::chrono::seconds(180));
    HttpRequest request("POST", "/api/model_provider/refresh-models");
    request.json_body("{}");
    connection.send(request);
    HttpResponse r = connection.read_response();
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 500);
    EXPECT_EQ(r.json(), (Json{{"detail", "The configuration would be larger than 67108864 bytes, the most the "
                                         "console reads; nothing was written"}}));
    EXPECT_EQ(live(), before);
    EXPECT_EQ(commits(), history);

    // The in-memory state was not replaced either: the listing and the next write see the file.
    EXPECT_EQ(http_get(server_->port(), "/api/model_provider/models").json()["chat_models_count"], 0);
    ASSERT_EQ(http_post_json(server_->port(), "/api/model_provider/memory-search-model",
                             R"({"model_name": "Qwen3-VL-Embedding-8B"})")
                  .status,
              200);
    const Json file = json_io::parse(live());
    EXPECT_EQ(file["keep"], true);
    EXPECT_FALSE(file["models"]["providers"].contains("vorqa"));
}

}  // namespace
}  // namespace tc::api_test
