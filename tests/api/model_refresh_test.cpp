// POST /api/model_provider/refresh-models against the stand-in provider: the catalogue written
// into the gateway file, the provider's failures, and a provider that never answers holding up
// nothing else.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "shared_server.hpp"
#include "stand_in_provider.hpp"

namespace tc::api_test {
namespace {

// The key the provider is started with and the one SetUp stores before each test. The first test
// checks that it reaches the provider as a bearer token and never appears in the server's log.
constexpr const char* kKey = "sk-stand-in-refresh-0001";

// Points both provider URLs at the StandInProvider and keeps loopback requests off any proxy. It
// seeds the gateway file with no providers and a primary model of vorqa/GLM-4, which the first
// test later finds in the agents' model map.
ServerOptions pointed_at(const StandInProvider& provider) {
    return ServerOptions()
        .with_env("VORQA_CODE_BASE_URL", provider.base_url())
        .with_env("VORQA_DASHBOARD_URL", provider.dashboard_url())
        .with_env("no_proxy", "127.0.0.1,localhost")
        .with_home_file(".tarnwick/tarnwick.json",
                        R"({"models": {"providers": {}}, "agents": {"defaults": {"model": {"primary": "vorqa/GLM-4"}}}})");
}

// One provider and one server serve every test in the suite. The provider is reset and the key
// stored again before each test, but the gateway file and the backup history carry over from one
// test to the next.
class RefreshTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The provider is built first because the server's options are read from its URLs.
        provider_ = std::make_unique<StandInProvider>(std::vector<std::string>{"--key", kKey});
        server_ = std::make_unique<ServerProcess>(pointed_at(*provider_));
        server_->start();
    }
    static void TearDownTestSuite() {
        server_.reset();
        provider_.reset();
    }
    void SetUp() override {
        provider_->reset();  // its start-up answers, an empty request log
        // Stored again before every test, so the server holds kKey whatever an earlier test did.
        set_key(kKey);
    }
    void TearDown() override {
        // On a failure the server's description is printed, so its state shows next to the failed
        // expectation.
        if (HasFailure()) std::cerr << server_->describe() << "\n";
    }

    static HttpResponse refresh(const std::string& body = "{}") {
        return http_post_json(server_->port(), "/api/model_provider/refresh-models", body);
    }
    static void set_key(const std::string& key) {
        ASSERT_EQ(http_post_json(server_->port(), "/api/model_provider/apikey", Json{{"apikey", key}}.dump()).status, 200);
    }
    // Raw text, so that a byte-for-byte comparison can show the file was left exactly as it was.
    static std::string gateway_text() { return read_file(server_->tarnwick_dir() / "tarnwick.json"); }
    static Json gateway() { return json_io::parse(gateway_text()); }
    // Counts the commits reachable from HEAD in the server's backup repository. Tests compare
    // counts taken before and after a request to tell whether a backup commit was made.
    static std::size_t commits() {
        return std::stoul(run_command({"git", "-C", server_->backup_dir().string(), "rev-list", "--count", "HEAD"}));
    }

    static inline std::unique_ptr<StandInProvider> provider_;
    static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(RefreshTest, ChatModelsOfTheMergedListAreWritten) {
    // The default body is an empty JSON object; the route refuses an empty body (see
    // EmptyListChangesNothing).
    HttpResponse r = refresh();
    ASSERT_EQ(r.status, 200) << r.body;
    // Twelve catalogue models the key may use, two of them embedding models.
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "Successfully refreshed models. Added/updated 10 models."},
                              {"models_added", 10},
                              {"models_removed", 0},
                              {"backup_created", true},
                              {"provider_config_updated", true}}));
    // Held as a copy so that the references taken into it below stay valid.
    const Json file = gateway();
    const Json& provider = file["models"]["providers"]["vorqa"];
    // The provider record holds exactly these four keys, in the order keys_of lists them.
    EXPECT_EQ(keys_of(provider), (std::vector<std::string>{"baseUrl", "apiKey", "api", "models"}));
    // The written base URL is the provider's own with /v1 appended.
    EXPECT_EQ(provider["baseUrl"], provider_->base_url() + "/v1");
    EXPECT_EQ(provider["apiKey"], kKey);
    ASSERT_EQ(provider["models"].size(), 10u);
    EXPECT_EQ(provider["models"][0]["id"], "DeepSeek-R1");  // the catalogue's order, by id
    // No embedding model is written. Kimi-K2.5 carries its catalogue details, and VORQA-O1 gets
    // its own api value.
    for (const Json& entry : provider["models"]) {
        EXPECT_NE(entry["id"], "Qwen3-VL-Embedding-8B");
        if (entry["id"] == "Kimi-K2.5") {
            EXPECT_EQ(entry["contextWindow"], 256000);
            EXPECT_EQ(entry["input"], Json({"text", "image"}));
            EXPECT_EQ(entry["reasoning"], true);
        }
        if (entry["id"] == "VORQA-O1") {
            EXPECT_EQ(entry["api"], "openai-responses");
        }
    }
    EXPECT_EQ(file["auth"]["profiles"]["vorqa:default"], Json({{"provider", "vorqa"}, {"mode", "api_key"}}));
    // The default was set: the agents' model map lists the refreshed models.
    EXPECT_EQ(file["agents"]["defaults"]["models"]["vorqa/GLM-4"], Json({{"alias", "vorqa"}}));
    // The map has 10 entries, one per refreshed model, and the existing primary carries the
    // provider's alias.
    EXPECT_EQ(file["agents"]["defaults"]["models"].size(), 10u);

    // Both requests carried the key.
    const Json asked = provider_->requests();
    // Two requests in this order: the model list first, then the catalogue.
    ASSERT_EQ(asked.size(), 2u) << asked.dump();
    EXPECT_EQ(asked[0]["path"], "/v1/models");
    EXPECT_EQ(asked[1]["path"], "/api/index_view/code_plan_model_list");
    for (const Json& request : asked) EXPECT_EQ(request["authorization"], std::string("Bearer ") + kKey);
    EXPECT_EQ(server_->log().find(kKey), std::string::npos);

    // The listing shows them at once.
    const Json list = http_get(server_->port(), "/api/model_provider/models").json();
    // The listing route counts the 10 chat models with no further step in between.
    EXPECT_EQ(list["chat_models_count"], 10);
}

// A first successful refresh fills the file. Each case then breaks the provider in one way and
// expects a 500, the file unchanged byte for byte, and no new backup commit.
TEST_F(RefreshTest, ProviderFailuresLeaveTheConfigurationAsItWas) {
    ASSERT_EQ(refresh().status, 200);
    struct Case {
        const char* name;
        Json setup;
        const char* detail;
    };
    // For the 401 case the provider is set to accept another key, so the stored kKey is refused.
    // For the non-JSON case the body is given as hex bytes, and only the detail's fixed prefix is
    // compared.
    const Case cases[] = {
        {"401", Json{{"key", "another-key"}},
         "Failed to fetch models: Failed to fetch available models: Invalid or expired API key"},
        {"403", Json{{"models", {{"status", 403}}}}, "Failed to fetch models: Failed to fetch available models: HTTP error 403"},
        {"not JSON", Json{{"models", {{"raw_body_hex", "3c68746d6c3e"}}}},
         "Failed to fetch models: Failed to fetch available models: Request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset first, so the previous case's setup does not carry into this one.
        provider_->reset();
        provider_->configure(c.setup);
        const std::string before = gateway_text();
        const std::size_t commits_before = commits();
        HttpResponse r = refresh();
        EXPECT_EQ(r.status, 500);
        // rfind(detail, 0) == 0 is a starts-with test: only the beginning of the detail is
        // compared.
        EXPECT_EQ(r.json()["detail"].get<std::string>().rfind(c.detail, 0), 0u) << r.body;
        EXPECT_EQ(gateway_text(), before);
        EXPECT_EQ(commits(), commits_before);  // the pre-update backup found nothing new
    }
}

TEST_F(RefreshTest, CatalogueFailureFallsBackToDefaultRecords) {
    // Only the catalogue fails; the model list still answers.
    provider_->configure(Json{{"catalogue", {{"status", 502}}}});
    HttpResponse r = refresh();
    ASSERT_EQ(r.status, 200) << r.body;
    // Every model the key may use, the one the catalogue does not describe included.
    EXPECT_EQ(r.json()["models_added"], 11);
    const Json written = gateway();  // the loop below must not walk a temporary
    for (const Json& entry : written["models"]["providers"]["vorqa"]["models"]) {
        EXPECT_EQ(entry["contextWindow"], 128000) << entry["id"];
        EXPECT_EQ(entry["input"], Json({"text"})) << entry["id"];
        EXPECT_EQ(entry["reasoning"], false) << entry["id"];
    }
}

TEST_F(RefreshTest, EmptyListChangesNothing) {
    // The model list answers with an empty data array.
    provider_->configure(Json{{"models", {{"body", {{"data", Json::array()}}}}}});
    const std::string before = gateway_text();
    HttpResponse r = refresh();
    ASSERT_EQ(r.status, 200) << r.body;
    // A backup is reported as created even though the provider's configuration is not updated.
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "No models found or returned from API"},
                              {"models_added", 0},
                              {"models_removed", 0},
                              {"backup_created", true},
                              {"provider_config_updated", false}}));
    EXPECT_EQ(gateway_text(), before);
    EXPECT_EQ(provider_->requests().size(), 1u);  // the catalogue is not asked
    EXPECT_EQ(refresh("").status, 422);           // a body is required
}

TEST_F(RefreshTest, UnreadableFileIsRefusedBeforeTheProviderIsAsked) {
    // Kept so the file can be put back for the later tests that share this server.
    const std::string good = gateway_text();
    // Valid JSON but not an object, which is enough for the refresh to be refused.
    write_file(server_->tarnwick_dir() / "tarnwick.json", "[]");
    const std::size_t commits_before = commits();
    HttpResponse r = refresh();
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json()["detail"], "tarnwick.json cannot be read (not a JSON object); fix it or restore a version first");
    // No request reached the provider, so the check comes before any network call.
    EXPECT_EQ(provider_->requests().size(), 0u);
    EXPECT_EQ(gateway_text(), "[]");
    EXPECT_EQ(commits(), commits_before);  // nor is the broken file backed up as a pre-update version
    // The good text is restored, and a refresh then succeeds, so the shared server is left usable.
    write_file(server_->tarnwick_dir() / "tarnwick.json", good);
    EXPECT_EQ(refresh().status, 200);
}

// No key, and a provider that cannot be reached.
struct UnreachableServer {
    // free_loopback_port supplies a port on which no server is started, so connections to it are
    // expected to fail. The seeded file is a JSON object, so the 409 refusal does not apply, and
    // no key is stored.
    static ServerOptions options() {
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
        return ServerOptions()
            .with_env("VORQA_CODE_BASE_URL", nowhere)
            .with_env("VORQA_DASHBOARD_URL", nowhere + "/catalogue")
            .with_env("no_proxy", "127.0.0.1,localhost")
            .with_home_file(".tarnwick/tarnwick.json", R"({"a": 1})");
    }
};
class UnreachableRefreshTest : public SharedServerTest<UnreachableServer> {};

TEST_F(UnreachableRefreshTest, NoKeyThenNoProvider) {
    // Compares the command's raw output as text; only equality with the earlier value matters.
    const auto count = [] {
        return run_command({"git", "-C", server().backup_dir().string(), "rev-list", "--count", "HEAD"});
    };
    const std::string commits_before = count();
    HttpResponse r = http_post_json(port(), "/api/model_provider/refresh-models", "{}");
    // With no key the refresh is refused with 400 before any backup is made.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "API key not configured. Please set the API key first.");
    EXPECT_EQ(count(), commits_before);  // no backup either

    // Once a key is stored, the same request gets past the key check and fails on the connection
    // instead.
    ASSERT_EQ(http_post_json(port(), "/api/model_provider/apikey", R"({"apikey": "sk-unreachable-01"})").status, 200);
    r = http_post_json(port(), "/api/model_provider/refresh-models", "{}");
    EXPECT_EQ(r.status, 500);
    const std::string prefix = "Failed to fetch models: Failed to fetch available models: Connection failed: ";
    EXPECT_EQ(r.json()["detail"].get<std::string>().rfind(prefix, 0), 0u) << r.body;
}

// Eight refreshes waiting on a provider that never answers hold no store lock and no thread.
TEST(StalledProviderTest, OtherRequestsAnswerWhileRefreshesWait) {
    // Built with no arguments, so no --key is passed to it.
    auto provider = std::make_unique<StandInProvider>();
    ServerProcess server(pointed_at(*provider));
    server.start();
    ASSERT_EQ(http_post_json(server.port(), "/api/model_provider/apikey", R"({"apikey": "sk-stalled-0001"})").status, 200);
    // Configured after the key is stored, so that storing the key is not held up.
    provider->configure(Json{{"models", {{"never_answer", true}}}});

    std::vector<std::future<HttpResponse>> refreshes;
    for (int i = 0; i < 8; ++i) {
        // Each refresh runs on its own thread, so all eight can be outstanding at once.
        refreshes.push_back(std::async(std::launch::async, [&server] {
            return http_post_json(server.port(), "/api/model_provider/refresh-models", "{}");
        }));
    }
    // Waits until the provider has logged all eight requests, so every refresh is in flight before
    // the other routes are tried.
    ASSERT_TRUE(eventually([&] { return provider->requests().size() == 8; }, std::chrono::seconds(10)));

    EXPECT_EQ(http_get(server.port(), "/status").status, 200);
    // These routes must each answer 200 while the refreshes wait. The channel and manual-json
    // writes are checked in the file at the end.
    EXPECT_EQ(http_post_json(server.port(), "/api/auth", "{}").status, 200);
    EXPECT_EQ(http_post_json(server.port(), "/api/channel/set",
                             R"({"platform": "telegram", "config": {"botToken": "123:abc"}})").status, 200);
    EXPECT_EQ(http_post_json(server.port(), "/api/manual-json-operation/set",
                             R"({"jsonpath": "$.marker", "value": 1})").status, 200);
    EXPECT_EQ(http_post_json(server.port(), "/api/model_provider/default-model", R"({"model_name": "A"})").status, 200);
    // All of that was answered while every refresh still waits.
    for (auto& pending : refreshes) EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The provider goes away: each refresh ends with the transport's failure, the file keeps
    // what was written meanwhile.
    provider.reset();
    for (auto& pending : refreshes) {
        const HttpResponse r = pending.get();
        EXPECT_EQ(r.status, 500) << r.body;
    }
    // The writes made while the refreshes waited are still in the file after they failed.
    const Json file = json_io::parse(read_file(server.tarnwick_dir() / "tarnwick.json"));
    EXPECT_EQ(file["marker"], 1);
    EXPECT_EQ(file["channels"]["telegram"]["botToken"], "123:abc");
}

// libcurl is loaded by the first request to the provider. When that fails (the loader's path
// leads first to a truncated file, or to a library without curl's functions), each refresh
// fails as an unreachable provider does, saying why; the log says it once; the server goes on
// answering.
TEST(HttpLibraryMissingTest, RefreshesFailAndTheServerGoesOn) {
    // dladdr on getpid fills in the path of the loaded library that defines it. That path serves
    // as a library which lacks curl's functions.
    Dl_info libc{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> place;  // puts a libcurl.so.4 there
        const char* reason;
    };
    // The truncated case writes four bytes. The literal is split because the hex escape would
    // otherwise swallow the following E, which is a hex digit.
    const Case cases[] = {
        {"a truncated file", [](const auto& path) { write_file(path, "\x7f" "ELF"); }, "file too short"},
        {"no curl functions", [&](const auto& path) { std::filesystem::create_symlink(libc.dli_fname, path); },
         "undefined symbol: curl_global_init"},
    };
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
    char pattern[] = "/tmp/tc-libraries-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path libraries = pattern;
    // Removes the directory on every way out of the test, early ASSERT returns included. Errors
    // during removal are ignored.
    struct RemoveAtEnd {
        std::filesystem::path dir;
        ~RemoveAtEnd() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove_at_end{libraries};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case because create_symlink fails if the path already exists.
        std::filesystem::remove(libraries / "libcurl.so.4");
        c.place(libraries / "libcurl.so.4");
        // LD_LIBRARY_PATH puts this directory first in the loader's search, so the placed file is
        // found as libcurl.so.4.
        ServerProcess server(UnreachableServer::options().with_env("LD_LIBRARY_PATH", libraries.string()));
        server.start();
        const std::uint16_t port = server.port();
        ASSERT_EQ(http_post_json(port, "/api/model_provider/apikey", R"({"apikey": "sk-no-library-01"})").status, 200);
        // Two refreshes: the second fails the same way and with the same reason, while the log
        // below must hold the loader's message only once.
        for (int i = 0; i < 2; ++i) {
            HttpResponse r = http_post_json(port, "/api/model_provider/refresh-models", "{}");
            EXPECT_EQ(r.status, 500);
            const std::string detail = r.json()["detail"];
            EXPECT_EQ(detail.rfind("Failed to fetch models: Failed to fetch available models: Connection failed: "
                                   "HTTP client library unavailable: ",
                                   0),
                      0u)
                << detail;
            EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
        }
        // The server still answers after both failed loads.
        EXPECT_EQ(http_get(port, "/health").status, 200);
        const std::string log = server.log();
        const std::string line = "Cannot load the HTTP client library libcurl.so.4: ";
        const std::size_t first = log.find(line);
        ASSERT_NE(first, std::string::npos) << log;
        // A search starting just past the first occurrence must find none.
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason, first), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tc::api_test
