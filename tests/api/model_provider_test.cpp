// /api/model_provider: the key, the model list, the model choices and the two ways back,
// against the real server. (The catalogue refresh has its own file: it needs the stand-in provider.)
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// One provider with four models: the first fully described, the second with nothing but an id, the
// third with its own api value, and a fourth that the listing counts as an embedding model. The
// memory-search model under agents is not in the provider's list; the listing adds it.
constexpr const char* kModelsConfig = R"({
  "models": {"providers": {"vorqa": {"baseUrl": "b", "apiKey": "", "api": "openai-completions", "models": [
    {"id": "Kimi-K2.5", "name": "Kimi K2.5", "reasoning": true, "input": ["text", "image"], "contextWindow": 256000,
     "maxTokens": 32000},
    {"id": "GLM-4"},
    {"id": "VORQA-O1", "api": "openai-responses"},
    {"id": "bge-m3", "name": "bge-m3"}]}}},
  "agents": {"defaults": {"model": {"primary": "vorqa/GLM-4"},
                          "memorySearch": {"model": "vorqa/Qwen3-VL-Embedding-8B"}}}
})";

// Puts the configuration above in place as the gateway file.
struct ModelsServer {
    static ServerOptions options() { return ServerOptions().with_home_file(".tarnwick/tarnwick.json", kModelsConfig); }
};

class ModelProviderTest : public SharedServerTest<ModelsServer> {
protected:
    // Sends the body text unchanged, so tests can post "" or {} to reach request validation.
    static HttpResponse post(const std::string& path, const std::string& body) {
        return http_post_json(port(), "/api/model_provider" + path, body);
    }
    // The gateway file, read from disk so each check sees what was written.
    static Json gateway_file() { return json_io::parse(read_file(server().tarnwick_dir() / "tarnwick.json")); }
    // The server's own settings file, written alongside the gateway file.
    static Json settings_file() { return json_io::parse(read_file(server().tarnwick_dir() / "server-config.json")); }
    // Takes the array as JSON text. A failing ASSERT_EQ inside a void helper returns only from the
    // helper, so the calling test carries on after a failed setup.
    static void set_fallbacks(const std::string& names) {
        ASSERT_EQ(post("/fallback-models", R"({"fallback_model_names": )" + names + "}").status, 200);
    }
    // Sends the name as given; the answers below show the server adding the provider prefix to a
    // bare id.
    static void set_default(const std::string& name) {
        ASSERT_EQ(post("/default-model", Json{{"model_name", name}}.dump()).status, 200);
    }
    // A 422 body carries a list under detail; this reads the first entry's msg.
    static std::string validation_message(const HttpResponse& r) {
        return r.json()["detail"][0]["msg"].get<std::string>();
    }
};

TEST_F(ModelProviderTest, ApiKeyIsWrittenAndAnsweredOnlyAsAPreview) {
    const std::string key = "sk-vorqa-api-test-0123456789abcdef";
    // The key is 34 characters long, so the preview keeps its first 8 and last 4 characters around
    // "...".
    HttpResponse r = post("/apikey", Json{{"apikey", key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "API key updated successfully"},
                              {"api_key_preview", "sk-vorqa...cdef"},
                              {"backup_created", true}}));
    // The full key must appear nowhere in the answer body.
    EXPECT_EQ(r.body.find(key), std::string::npos);
    // The key lands in the settings file, the provider entry and the env vars of the gateway file,
    // and in the two agent files below.
    EXPECT_EQ(settings_file()["api_key"], key);
    EXPECT_EQ(gateway_file()["models"]["providers"]["vorqa"]["apiKey"], key);
    EXPECT_EQ(gateway_file()["env"]["vars"]["VORQA_API_KEY"], key);
    const auto agent_dir = server().home() / ".tarnwick" / "agents" / "main" / "agent";
    for (const char* name : {"auth-profiles.json", "models.json"}) {
        // Each agent file must exist with permission bits exactly 0600 (owner read and write only)
        // and must hold the key.
        struct stat info {};
        ASSERT_EQ(::stat((agent_dir / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        EXPECT_NE(read_file(agent_dir / name).find(key), std::string::npos) << name;
    }
    // The server's log must not contain the key either.
    EXPECT_EQ(server().log().find(key), std::string::npos);

    // 19 characters still give "***", while 20 give 8 + "..." + 4. The padded key is 21 characters
    // with its spaces, so the preview keeps them: "  padded" and "01  ".
    const std::pair<const char*, const char*> previews[] = {
        // Fewer than 20 characters: "***".
        {"123456789012", "***"},
        {"1234567890123", "***"},
        {"1234567890123456789", "***"},
        {"12345678901234567890", "12345678...7890"},
        {"  padded-api-key-01  ", "  padded...01  "},
    };
    for (const auto& [sent, preview] : previews) {
        r = post("/apikey", Json{{"apikey", sent}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["api_key_preview"], preview) << sent;
    }
    // The key is stored untrimmed, spaces included.
    EXPECT_EQ(settings_file()["api_key"], "  padded-api-key-01  ");  // stored as sent

    // Whitespace only passes validation and is refused by the handler with 400. An empty string
    // and a missing field fail validation with 422.
    r = post("/apikey", R"({"apikey": "   "})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "API key cannot be empty");
    EXPECT_EQ(post("/apikey", R"({"apikey": ""})").status, 422);
    EXPECT_EQ(post("/apikey", R"({})").status, 422);
}

TEST_F(ModelProviderTest, ModelListSplitsChatAndEmbeddingAndAddsTheMemorySearchModel) {
    HttpResponse r = http_get(port(), "/api/model_provider/models");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json list = r.json();
    EXPECT_EQ(keys_of(list), (std::vector<std::string>{"success", "message", "chat_models", "embedding_models",
                                                       "total_count", "chat_models_count", "embedding_models_count",
                                                       "provider"}));
    // Three chat models come from the provider list. The two embedding models are the fourth
    // listed model and the memory-search model taken from agents.
    EXPECT_EQ(list["message"], "Retrieved 3 chat models and 2 embedding models");
    EXPECT_EQ(list["total_count"], 5);
    EXPECT_EQ(list["chat_models_count"], 3);
    EXPECT_EQ(list["embedding_models_count"], 2);
    EXPECT_EQ(list["provider"], "vorqa");
    // Comparing the dump fixes the record's key order as well. An "image" input gives
    // supports_vision true, and the provider's api becomes upstream_type.
    EXPECT_EQ(list["chat_models"][0].dump(),
              R"({"id":"Kimi-K2.5","name":"Kimi K2.5","provider":"vorqa","capabilities":{"input_types":["text","image"],)"
              R"("reasoning":true,"context_window":256000,"max_tokens":32000,"supports_vision":true},"tags":[],)"
              R"("upstream_type":"openai-completions","is_available":true})");
    EXPECT_EQ(list["chat_models"][1]["name"], "GLM-4");
    // With only an id, name equals the id and capabilities take defaults: text input, no
    // reasoning, 128000 context, 16384 max tokens.
    EXPECT_EQ(list["chat_models"][1]["capabilities"].dump(),
              R"({"input_types":["text"],"reasoning":false,"context_window":128000,"max_tokens":16384,"supports_vision":false})");
    // A model's own api value overrides the provider's.
    EXPECT_EQ(list["chat_models"][2]["upstream_type"], "openai-responses");
    EXPECT_EQ(list["embedding_models"][0]["id"], "bge-m3");
    // The memory-search model appears without its provider prefix, tagged "memory-search", with
    // its own defaults of 8192 context and 2048 max tokens.
    EXPECT_EQ(list["embedding_models"][1].dump(),
              R"({"id":"Qwen3-VL-Embedding-8B","name":"Qwen3-VL-Embedding-8B","provider":"vorqa","capabilities":)"
              R"({"input_types":["text"],"reasoning":false,"context_window":8192,"max_tokens":2048,"supports_vision":false},)"
              R"("tags":["memory-search"],"upstream_type":"openai-completions","is_available":true})");
}

TEST_F(ModelProviderTest, DefaultModelIsNormalisedAndKeptApartFromTheFallbacks) {
    set_default("GLM-4");
    set_fallbacks(R"(["Kimi-K2.5"])");
    // The name is trimmed before the comparison, so the padded name still collides with the
    // fallback. The request is refused with 400 and an error code header, and the file keeps the
    // previous default.
    HttpResponse r = post("/default-model", R"({"model_name": "  Kimi-K2.5 "})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "Default model cannot be one of the fallback models");
    EXPECT_EQ(r.header("X-Error-Code"), "MODEL_DUPLICATE_IN_FALLBACK");
    EXPECT_EQ(gateway_file()["agents"]["defaults"]["model"]["primary"], "vorqa/GLM-4");

    // Clearing the fallbacks first removes the conflict.
    set_fallbacks("[]");
    r = post("/default-model", R"({"model_name": " Kimi-K2.5 "})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The bare id gains the provider prefix in both model_name and message; previous_model is the
    // default before this call.
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "Default model set to vorqa/Kimi-K2.5"},
                              {"model_name", "vorqa/Kimi-K2.5"},
                              {"provider", "vorqa"},
                              {"backup_created", true},
                              {"previous_model", "vorqa/GLM-4"}}));
    EXPECT_EQ(settings_file()["default_model"], "vorqa/Kimi-K2.5");
    // The new default also gets an entry in the gateway file's models map, with the provider as
    // alias.
    EXPECT_EQ(gateway_file()["agents"]["defaults"]["models"]["vorqa/Kimi-K2.5"], Json({{"alias", "vorqa"}}));

    // Unlike the API key, a whitespace-only name already fails validation with 422, like "" and a
    // missing field.
    for (const char* body : {R"({"model_name": "   "})", R"({"model_name": ""})", R"({})"}) {
        r = post("/default-model", body);
        EXPECT_EQ(r.status, 422) << body;
    }
    EXPECT_EQ(validation_message(post("/default-model", R"({"model_name": " \t "})")),
              "Value error, Model name cannot be empty or whitespace only");
}

TEST_F(ModelProviderTest, FallbacksAreTrimmedDeduplicatedAndKeptApartFromTheDefault) {
    set_default("Kimi-K2.5");
    // A list holding the default is refused whole, so the settings file keeps its empty list.
    HttpResponse r = post("/fallback-models", R"({"fallback_model_names": ["GLM-4", "Kimi-K2.5"]})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "Fallback model cannot be the same as the default model");
    EXPECT_EQ(r.header("X-Error-Code"), "MODEL_DUPLICATE_DEFAULT");
    EXPECT_EQ(settings_file()["fallback_models"], Json::array());

    // Four names become three. The two padded spellings count as one, and bare ids gain the
    // provider prefix. A name that already has a prefix, including another provider's, keeps it
    // unchanged, so the explicitly prefixed name stays beside the prefixed bare one.
    r = post("/fallback-models", R"({"fallback_model_names": [" GLM-4", "GLM-4 ", "vorqa/GLM-4", "other/x"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true},
                              {"message", "Fallback models set successfully"},
                              {"fallback_models", {"vorqa/GLM-4", "vorqa/GLM-4", "other/x"}},
                              {"provider", "vorqa"},
                              {"backup_created", true},
                              {"previous_fallbacks", Json::array()}}));
    // Both files receive the same list, in the same order.
    EXPECT_EQ(settings_file()["fallback_models"], Json({"vorqa/GLM-4", "vorqa/GLM-4", "other/x"}));
    EXPECT_EQ(gateway_file()["agents"]["defaults"]["model"]["fallbacks"], Json({"vorqa/GLM-4", "vorqa/GLM-4", "other/x"}));

    // A body without the field clears the list, and previous_fallbacks returns what was set
    // before.
    r = post("/fallback-models", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["fallback_models"], Json::array());
    EXPECT_EQ(r.json()["previous_fallbacks"], Json({"vorqa/GLM-4", "vorqa/GLM-4", "other/x"}));
    EXPECT_EQ(settings_file()["fallback_models"], Json::array());

    // One blank entry fails validation for the whole list.
    r = post("/fallback-models", R"({"fallback_model_names": ["A", "  "]})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(validation_message(r), "Value error, Model names cannot be empty or whitespace only");
    // A string where a list is expected is a 422 too.
    EXPECT_EQ(post("/fallback-models", R"({"fallback_model_names": "A"})").status, 422);
}

TEST_F(ModelProviderTest, MemorySearchModelIsStoredAsSent) {
    // Unlike the default and the fallbacks, this name is neither trimmed nor prefixed: the
    // message, the answer and the file all keep the spaces.
    HttpResponse r = post("/memory-search-model", R"({"model_name": " text-embedding-3 "})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(r.json()),
              (std::vector<std::string>{"success", "message", "model_name", "backup_created", "previous_model"}));
    EXPECT_EQ(r.json()["message"], "Memory search model set to  text-embedding-3 ");
    EXPECT_EQ(r.json()["model_name"], " text-embedding-3 ");
    EXPECT_EQ(gateway_file()["agents"]["defaults"]["memorySearch"]["model"], " text-embedding-3 ");
    // previous_model reports the value before this call, spaces included.
    r = post("/memory-search-model", R"({"model_name": "vorqa/Qwen3-VL-Embedding-8B"})");
    EXPECT_EQ(r.json()["previous_model"], " text-embedding-3 ");

    // Whitespace only reaches the handler and gets 400; the empty string fails validation with
    // 422.
    r = post("/memory-search-model", R"({"model_name": "  "})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "Model name cannot be empty");
    EXPECT_EQ(post("/memory-search-model", R"({"model_name": ""})").status, 422);
}

TEST_F(ModelProviderTest, ForceRollbackAnswersTheFixedState) {
    set_default("GLM-4");
    // Sets a state away from the fixed one first, so applied_changes has something to report.
    set_fallbacks(R"(["VORQA-O1"])");
    HttpResponse r = post("/force-rollback", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "message", "backup_created", "default_model",
                                                         "memory_search_model", "fallback_models", "applied_changes"}));
    // Whatever was set before, the default, the memory-search model and the fallbacks come back to
    // the same fixed values. The memory-search model is answered without a provider prefix.
    EXPECT_EQ(answer["message"], "Force rollback completed successfully");
    EXPECT_EQ(answer["default_model"], "vorqa/Kimi-K2.5");
    EXPECT_EQ(answer["memory_search_model"], "Qwen3-VL-Embedding-8B");
    EXPECT_EQ(answer["fallback_models"], Json::array());
    // applied_changes records the state this call replaced: the default and fallbacks set above,
    // with their prefixes.
    EXPECT_EQ(answer["applied_changes"]["previous_default_model"], "vorqa/GLM-4");
    EXPECT_EQ(answer["applied_changes"]["previous_fallback_models"], Json({"vorqa/VORQA-O1"}));
    // The model object in the gateway file holds exactly primary and an empty fallbacks list, in
    // that order.
    EXPECT_EQ(gateway_file()["agents"]["defaults"]["model"].dump(), R"({"primary":"vorqa/Kimi-K2.5","fallbacks":[]})");
    EXPECT_EQ(settings_file()["fallback_models"], Json::array());
    // Even this call needs a body; an empty one is refused with 422.
    EXPECT_EQ(post("/force-rollback", "").status, 422);  // a body is required
}

TEST_F(ModelProviderTest, RollbackAfterAModelChangeBringsTheFileBack) {
    set_default("GLM-4");
    // The snapshot is taken after the first change; the second change is the one rollback undoes.
    const std::string before = read_file(server().tarnwick_dir() / "tarnwick.json");
    set_default("VORQA-O1");
    ASSERT_NE(read_file(server().tarnwick_dir() / "tarnwick.json"), before);

    // Undoes the most recent backed-up change of the gateway file.
    HttpResponse r = post("/rollback", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "message", "backup_created", "server_default_model",
                                                         "server_fallback_models", "applied_changes"}));
    EXPECT_EQ(answer["message"], "Configuration rolled back to previous git backup commit");
    EXPECT_EQ(answer["backup_created"], true);
    // server-config.json is not rolled back, and its default model wins.
    EXPECT_EQ(answer["server_default_model"], "vorqa/VORQA-O1");
    // The answer names the commit it dropped, as a string.
    EXPECT_EQ(answer["applied_changes"]["dropped_commit"].is_string(), true);
    // The gateway file is back byte-for-byte to its state after the first change.
    EXPECT_EQ(read_file(server().tarnwick_dir() / "tarnwick.json"), before);
    // primary is again the earlier default, while server_default_model above still reports the
    // later one.
    EXPECT_EQ(gateway_file()["agents"]["defaults"]["model"]["primary"], "vorqa/GLM-4");
}

// No gateway file: an empty history and no models.
struct EmptyServer {
    // No home file at all.
    static ServerOptions options() { return ServerOptions(); }
};
class ModelProviderEmptyTest : public SharedServerTest<EmptyServer> {};

TEST_F(ModelProviderEmptyTest, EmptyHistoryAndNoModels) {
    // With no backup history, rollback answers 500 with this detail.
    HttpResponse r = http_post_json(port(), "/api/model_provider/rollback", "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["detail"], "No backup commit available");

    // With no models the lists are empty, but the record keeps every field, with the counts at 0
    // and the provider name still set.
    const Json no_models = Json{{"success", true},
                                {"message", "No models configured. Please refresh models first."},
                                {"chat_models", Json::array()},
                                {"embedding_models", Json::array()},
                                {"total_count", 0},
                                {"chat_models_count", 0},
                                {"embedding_models_count", 0},
                                {"provider", "vorqa"}};
    EXPECT_EQ(http_get(port(), "/api/model_provider/models").json(), no_models);
    // A memory-search model alone is not listed.
    ASSERT_EQ(http_post_json(port(), "/api/model_provider/memory-search-model", R"({"model_name": "e"})").status, 200);
    // Still the same empty answer after the write. In the fixture above, the listing adds the
    // memory-search model only beside configured models.
    EXPECT_EQ(http_get(port(), "/api/model_provider/models").json(), no_models);
}

// Without git every write reports failure (the files are written all the same).
struct NoBackupServer {
    // PATH names a directory that does not exist, so no program is found by name lookup. The
    // gateway file holds only an empty agents object.
    static ServerOptions options() {
        return ServerOptions()
            .with_env("PATH", "/nonexistent-bin")
            .with_home_file(".tarnwick/tarnwick.json", R"({"agents": {}})");
    }
};
class ModelProviderNoBackupTest : public SharedServerTest<NoBackupServer> {};

TEST_F(ModelProviderNoBackupTest, FailedWritesAnswerTheirTexts) {
    // The backup repository cannot be made ready: its ".git" is a file naming no repository.
    std::filesystem::remove_all(server().backup_dir() / ".git");
    // The new .git file points at backup_dir/none, which the test never creates, so the repository
    // cannot be opened there.
    write_file(server().backup_dir() / ".git", "gitdir: " + (server().backup_dir() / "none").string() + "\n");
    // Each write route and both rollbacks, with the detail each 500 must carry. The plain rollback
    // reports the repository itself as unavailable.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/apikey", R"({"apikey": "sk-no-git-key-0000"})", "Failed to update API key"},
        {"/default-model", R"({"model_name": "A"})", "Failed to set default model"},
        {"/fallback-models", R"({"fallback_model_names": ["B"]})", "Failed to set fallback models"},
        {"/memory-search-model", R"({"model_name": "e"})", "Failed to set memory search model"},
        {"/force-rollback", "{}", "Failed to force rollback configuration"},
        {"/rollback", "{}", "Backup git repository is unavailable"},
    };
    for (const auto& [path, body, detail] : cases) {
        HttpResponse r = http_post_json(port(), std::string("/api/model_provider") + path, body);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.json()["detail"], detail) << path;
    }
}

struct ModelProviderTokenServer {
    // The token in the environment makes the model provider routes require it.
    static ServerOptions options() { return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", "console-token-1"); }
};
class ModelProviderTokenTest : public SharedServerTest<ModelProviderTokenServer> {};

TEST_F(ModelProviderTokenTest, EveryEndpointWantsTheToken) {
    // Every route of this prefix is tried, including the catalogue refresh.
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/apikey"},         {"POST", "/refresh-models"},  {"GET", "/models"},
        {"POST", "/default-model"},  {"POST", "/fallback-models"}, {"POST", "/rollback"},
        {"POST", "/force-rollback"}, {"POST", "/memory-search-model"},
    };
    for (const auto& [method, path] : routes) {
        const std::string target = std::string("/api/model_provider") + path;
        // GET routes are called without a body and POST routes with "{}", so the 401 cannot come
        // from a missing body.
        HttpResponse r = std::string(method) == "GET" ? http_get(port(), target) : http_post_json(port(), target, "{}");
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(r.json()["detail"], "Bearer token required") << path;
        // Every refusal also names the scheme in WWW-Authenticate.
        EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << path;
    }
    // A wrong token gets a different detail from a missing one.
    HttpResponse r = http_get(port(), "/api/model_provider/models", {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["detail"], "Invalid bearer token");
    // The right token is let through.
    EXPECT_EQ(http_get(port(), "/api/model_provider/models", {{"Authorization", "Bearer console-token-1"}}).status, 200);
}

}  // namespace
}  // namespace tc::api_test
