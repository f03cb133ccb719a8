// The model provider endpoints' pure rules: the key preview, the memory-search id, the model
// list's refusals and the model-name validators.
#include <gtest/gtest.h>

#include "routers/model_listing.hpp"
#include "schemas/model_provider.hpp"

namespace tc {
namespace {

TEST(ApiKeyPreview, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "***"},
        {"123456789012", "***"},
        {"1234567890123", "12345678...0123"},
        {std::string(40, 'k') + "tail", "kkkkkkkk...tail"},
        // Characters, not bytes: no multi-byte character is cut in two.
        {"ééééééééééé", "***"},                          // 11 characters, 22 bytes
        {"ééééééééabcdé€", "éééééééé...cdé€"},          // 14 characters
    };
    for (const auto& [key, preview] : cases) EXPECT_EQ(routers::api_key_preview(key), preview) << key;
}

TEST(MemorySearchModelId, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"Qwen3-VL-Embedding-8B", "Qwen3-VL-Embedding-8B"},
        {"vorqa/Qwen3-VL-Embedding-8B", "Qwen3-VL-Embedding-8B"},
        {"a/b/c", "b"},
        {"a/", ""},
        {"/x", "x"},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(routers::memory_search_model_id(name), id) << name;
}

TEST(ModelListing, EntriesThatCannotBeListedAreRefused) {
    const char* refused[] = {
        R"([{"name": "no id"}])",
        R"([{"id": 5}])",
        R"([{"id": "a", "name": null}])",
        R"([{"id": "a", "input": ["text", "audio"]}])",
        R"([{"id": "a", "contextWindow": "big"}])",
        R"([{"id": "a", "reasoning": "yes"}])",
        R"(["a"])",
    };
    for (const char* models : refused) {
        const Json config = Json{{"models", {{"providers", {{"vorqa", {{"models", json_io::parse(models)}}}}}}}};
        EXPECT_THROW(routers::list_configured_models(config, std::nullopt), std::invalid_argument) << models;
    }
    // A memory-search model already listed by the provider entry is not added twice.
    const Json config = json_io::parse(R"({"models": {"providers": {"vorqa": {"models": [{"id": "bge-m3"}]}}}})");
    const Json list = routers::list_configured_models(config, std::string("vorqa/bge-m3"));
    EXPECT_EQ(list["embedding_models"].size(), 1u);
    EXPECT_EQ(list["message"], "Retrieved 0 chat models and 1 embedding models");
}

TEST(ModelNameValidators, TrimDeduplicateRefuse) {
    EXPECT_EQ(schemas::trimmed_model_name(" \tKimi-K2.5\n"), "Kimi-K2.5");
    EXPECT_THROW(schemas::trimmed_model_name(" \t "), http::ValueRefused);
    EXPECT_EQ(schemas::distinct_model_names(Json{" A", "A ", "vorqa/A", "B", "A"}), (Json{"A", "vorqa/A", "B"}));
    EXPECT_EQ(schemas::distinct_model_names(Json::array()), Json::array());
    EXPECT_THROW(schemas::distinct_model_names(Json{"A", ""}), http::ValueRefused);
}

}  // namespace
}  // namespace tc
