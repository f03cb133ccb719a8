// The model provider endpoints' pure rules: the key preview, the memory-search id, the model
// list's refusals and the model-name validators.
#include <gtest/gtest.h>

#include "routers/model_listing.hpp"
#include "schemas/model_provider.hpp"

namespace tc {
namespace {

// Keys of fewer than 20 characters preview as "***" (so a
// short key is never shown all but one of its characters); longer keys show 8 + "..." + 4.
TEST(ApiKeyPreview, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "***"},
        {"123456789012", "***"},                           // 12
        {"1234567890123", "***"},                          // 13: 8 + 4 would show 12 of them
        {"1234567890123456789", "***"},                    // 19
        {"12345678901234567890", "12345678...7890"},       // 20: the first with a preview
        {"123456789012345678901", "12345678...8901"},      // 21
        {std::string(40, 'k') + "tail", "kkkkkkkk...tail"},
        // Characters, not bytes: no multi-byte character is cut in two, and the threshold
        // counts characters.
        {"ééééééééééé", "***"},                            // 11 characters, 22 bytes
        {"ééééééééabcdé€", "***"},                        // 14 characters, 25 bytes
        {"éééééééééééééééééé€", "***"},                  // 19 characters, 39 bytes
        {"ééééééééabcdefghé€x€", "éééééééé...é€x€"},    // 20 characters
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
