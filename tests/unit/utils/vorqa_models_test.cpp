/*
 * Unit tests for turning model-service JSON responses into model records and config entries. The
 * `catalogue_with` helper wraps catalogue elements in a success envelope. `only_detail` reduces a
 * single element to its parsed record. `parse_available_models` and `parse_model_details` each
 * return a result holding an optional error text and a list of models, and `merge_models` combines
 * the two results. `build_model_config` and `ModelDetail::to_json` are checked against compact
 * dumps, so the tests also fix the key order.
 */
#include "utils/vorqa_models.hpp"

#include <gtest/gtest.h>

namespace tc {
namespace {

// Works for any record range whose elements have an `id` member, so one helper checks the order of
// both parsed model kinds.
std::vector<std::string> ids_of(const auto& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.id);
    return ids;
}

// The code is the string "200"; the error-text tests show that a numeric 200 counts as an API
// error.
Json catalogue_with(Json elements) { return Json{{"code", "200"}, {"message", "ok"}, {"data", std::move(elements)}}; }

// Asserts no error and exactly one model, then returns a default record if the list is empty, so a
// failed parse is reported instead of calling `front()` on an empty vector.
ModelDetail only_detail(Json element) {
    const auto result = parse_model_details(catalogue_with(Json::array({std::move(element)})));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.models.size(), 1u);
    return result.models.empty() ? ModelDetail{} : result.models.front();
}

TEST(EmbeddingModel, KeywordsMatchAnywhereWithoutRegardToCase) {
    // Matching ignores case and may hit inside a longer id, as "rembedded" shows. Bare "gte" and
    // "e5" are rejected, while "gte-Qwen2" and "model-E5-large" are accepted. "Bg e" shows that
    // spaces are not skipped, and the empty id is not an embedding model.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Qwen3-VL-Embedding-8B", true}, {"BAAI/bge-m3", true},        {"text-embedding-3-large", true},
        {"model-E5-large", true},        {"m3e-base", true},            {"gte-Qwen2", true},
        {"nomic-embed-text", true},      {"hkunlp/INSTRUCTOR-xl", true}, {"all-MiniLM-L6", true},
        {"sentence-transformers/x", true}, {"voyage-3", true},          {"cohere-embed-v3", true},
        {"rembedded", true},             {"Kimi-K2.5", false},          {"GLM-4", false},
        {"gte", false},                  {"e5", false},                 {"", false},
        {"Bg e", false},
    };
    // Streaming the id names the failing case in the test output.
    for (const auto& [id, expected] : cases) EXPECT_EQ(is_embedding_model(id), expected) << id;
}

// An id starting with "VORQA" adds `"api":"openai-responses"`, vision adds "image" after "text" in
// `input`, and the second argument becomes `maxTokens`; the cost fields are always zero here.
TEST(ModelConfig, MembersInOrderWithApiForTheResponsesFamilyOnly) {
    ModelDetail detail;
    detail.id = "VORQA-O1";
    detail.supports_vision = true;
    detail.supports_reasoning = true;
    detail.context_window = 200000;
    EXPECT_EQ(json_io::dump(build_model_config(detail, 8192), -1),
              R"({"id":"VORQA-O1","name":"VORQA-O1","reasoning":true,"input":["text","image"],)"
              R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":200000,)"
              R"("maxTokens":8192,"api":"openai-responses"})");

    detail.id = "vorqa-o1";  // the prefix test is case-sensitive
    detail.supports_vision = false;
    detail.supports_reasoning = false;
    detail.context_window = DEFAULT_CONTEXT_WINDOW;
    // Without an explicit limit, maxTokens is 16384. Outside the responses family, a `compat`
    // object replaces `api`.
    EXPECT_EQ(json_io::dump(build_model_config(detail), -1),
              R"({"id":"vorqa-o1","name":"vorqa-o1","reasoning":false,"input":["text"],)"
              R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},"contextWindow":128000,)"
              R"("maxTokens":16384,"compat":{"supportsDeveloperRole":false}})");
}

// The defaults show up here: contextWindow 128000, upstreamType "openai" and isAvailable true. The
// tag is written as raw UTF-8 rather than as escape sequences.
TEST(ModelDetailRecord, SerialisesInItsMemberOrder) {
    ModelDetail detail;
    detail.id = "GLM-4";
    detail.tags = {"推理"};
    detail.supports_reasoning = true;
    EXPECT_EQ(json_io::dump(detail.to_json(), -1),
              R"({"id":"GLM-4","contextWindow":128000,"supportsVision":false,"supportsReasoning":true,)"
              R"("tags":["推理"],"upstreamType":"openai","isAvailable":true})");
}

TEST(ContextWindow, WholeThousandsOfTokensOrTheDefault) {
    // The value counts thousands of tokens and may be a number or a numeric string with spaces, a
    // sign or an exponent; fractions are cut, so "1.5" gives 1000 and "0.9" gives 0 and thus the
    // default. Suffixes such as "128k", non-positive values, inf and nan fall back to 128000.
    // 9223372036854775 times 1000 still fits under the int64 maximum of 9223372036854775807, but
    // 9223372036854776 times 1000 does not.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"200", 200000},
        {R"("200")", 200000},
        {"1.5", 1000},
        {R"("1.5")", 1000},
        {R"(" 32 ")", 32000},
        {R"("+8")", 8000},
        {R"("2e2")", 200000},
        {"1e3", 1000000},
        {R"("128k")", 128000},
        {R"("abc")", 128000},
        {R"("")", 128000},
        {R"("-")", 128000},
        {R"("inf")", 128000},
        {R"("nan")", 128000},
        {"null", 128000},
        {"true", 128000},
        {"[200]", 128000},
        {"{}", 128000},
        {"0", 128000},
        {"0.9", 128000},
        {"-5", 128000},
        {R"("-5")", 128000},
        {"9223372036854775", 9223372036854775000},
        {"9223372036854776", 128000},  // would overflow once multiplied
        {"18446744073709551615", 128000},
        {"1e300", 128000},
        {R"("1e400")", 128000},
    };
    for (const auto& [context, expected] : cases) {
        const Json value = json_io::parse(context);
        // The function takes a pointer so that a missing field can be passed as nullptr, which
        // also yields the default.
        EXPECT_EQ(context_window_from(&value), expected) << context;
    }
    EXPECT_EQ(context_window_from(nullptr), 128000);
    // Through the full parse, a missing `context` gives the default and the string "256" gives
    // 256000.
    EXPECT_EQ(only_detail({{"real_model_name", "m"}}).context_window, 128000);
    EXPECT_EQ(only_detail({{"real_model_name", "m"}, {"context", "256"}}).context_window, 256000);
}

TEST(CatalogueElement, TagsCapabilitiesAndAvailability) {
    struct Case {
        Json element;
        std::vector<std::string> tags;
        bool vision;
        bool reasoning;
        bool available;
    };
    // Only exact tags set flags: "视觉" sets vision, and "推理" or "交替推理" sets reasoning. Availability
    // is false unless the field is absent or is exactly the string "true"; a JSON true, "True" and
    // null all give false.
    const std::vector<Case> cases = {
        {{{"tags", {"交替推理"}}}, {"交替推理"}, false, true, true},
        {{{"tags", {"视觉"}}}, {"视觉"}, true, false, true},
        {{{"tags", {"推理", "视觉", "长文本"}}}, {"推理", "视觉", "长文本"}, true, true, true},
        {{{"tags", {"视觉 ", "推理x"}}}, {"视觉 ", "推理x"}, false, false, true},  // exact tags only
        {{{"tags", nullptr}}, {}, false, false, true},
        {{{"tags", "视觉"}}, {}, false, false, true},           // not an array: no tags
        {{{"tags", {1, "视觉", nullptr}}}, {"视觉"}, true, false, true},  // non-texts dropped
        {{{"is_available", "false"}}, {}, false, false, false},
        {{{"is_available", "True"}}, {}, false, false, false},
        {{{"is_available", true}}, {}, false, false, false},
        {{{"is_available", nullptr}}, {}, false, false, false},
        {{{"is_available", "true"}}, {}, false, false, true},
    };
    for (const auto& c : cases) {
        Json element = c.element;
        // Every element gets a name, because the catalogue skips elements without a non-empty
        // string `real_model_name`.
        element["real_model_name"] = "m";
        const auto detail = only_detail(element);
        EXPECT_EQ(detail.tags, c.tags) << c.element;
        EXPECT_EQ(detail.supports_vision, c.vision) << c.element;
        EXPECT_EQ(detail.supports_reasoning, c.reasoning) << c.element;
        EXPECT_EQ(detail.is_available, c.available) << c.element;
    }
    // `upstream_type` is taken only when it is a string; a number leaves the "openai" default.
    EXPECT_EQ(only_detail({{"real_model_name", "m"}, {"upstream_type", "anthropic"}}).upstream_type, "anthropic");
    EXPECT_EQ(only_detail({{"real_model_name", "m"}, {"upstream_type", 7}}).upstream_type, "openai");
}

TEST(Catalogue, SkipsOddElementsSortsByCodePointAndKeepsDuplicates) {
    // Elements with an empty or non-string name, no `real_model_name`, or a non-object value are
    // skipped.
    const auto result = parse_model_details(catalogue_with(Json::array({
        {{"real_model_name", "b"}, {"context", 64}},
        {{"real_model_name", "é"}},
        {{"real_model_name", ""}},
        {{"real_model_name", 42}},
        {{"name", "no-real-name"}},
        "text",
        nullptr,
        {{"real_model_name", "B"}},
        {{"real_model_name", "b"}, {"context", 32}},
    })));
    ASSERT_FALSE(result.error);
    // The sort compares code points without folding case: "B" (0x42) comes before "b" (0x62),
    // which comes before "é" (U+00E9).
    EXPECT_EQ(ids_of(result.models), (std::vector<std::string>{"B", "b", "b", "é"}));
    // The sort is stable, so the two "b" records keep their received order, 64 then 32.
    EXPECT_EQ(result.models[1].context_window, 64000);  // equal ids keep their received order
    EXPECT_EQ(result.models[2].context_window, 32000);
}

TEST(Catalogue, ErrorTexts) {
    // Any code other than the string "200" is an API error. A missing or null message reads
    // "Unknown error", a non-string message is dumped compactly, and a long message is cut to 300
    // characters plus "...". A data field that is present but not an array is a format error.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array(), "Unexpected response format (expected JSON object)"},
        {"200", "Unexpected response format (expected JSON object)"},
        {{{"code", 200}, {"message", "ok"}, {"data", Json::array()}}, "API error: ok"},
        {{{"code", "500"}}, "API error: Unknown error"},
        {{{"code", "500"}, {"message", nullptr}}, "API error: Unknown error"},
        {{{"code", "401"}, {"message", {{"reason", "no"}}}}, R"(API error: {"reason":"no"})"},
        {{{"code", "401"}, {"message", std::string(5000, 'x')}}, "API error: " + std::string(300, 'x') + "..."},
        {{{"code", "200"}, {"data", {{"a", 1}}}}, "Unexpected response format (data field should be an array)"},
        {{{"code", "200"}, {"data", nullptr}}, "Unexpected response format (data field should be an array)"},
    };
    for (const auto& [body, expected] : cases) {
        const auto result = parse_model_details(body);
        EXPECT_EQ(result.error, expected) << body;
        EXPECT_TRUE(result.models.empty());
    }
    // A missing data field, unlike a null one, is a success with no models.
    const auto without_data = parse_model_details({{"code", "200"}});
    EXPECT_FALSE(without_data.error);
    EXPECT_TRUE(without_data.models.empty());
}

TEST(ModelList, WrappedOrBareArrayWithOddElementsSkipped) {
    // Both the wrapped form and the bare array parse alike. Elements without a non-empty string
    // `id` are dropped, and the rest are sorted by id. Missing or non-string fields fall back to
    // "model" for `object` and "unknown" for `owned_by`. `created` is kept as whatever JSON value
    // was sent, and is null when absent.
    const Json elements = Json::array({
        {{"id", "zeta"}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "vorqa"}},
        {{"id", "Alpha"}},
        {{"id", 12}},
        {{"id", ""}},
        {{"id", nullptr}},
        {{"name", "no-id"}},
        "beta",
        7,
        {{"id", "mid"}, {"object", 3}, {"owned_by", nullptr}, {"created", "yesterday"}},
    });
    for (const Json& body : {Json{{"object", "list"}, {"data", elements}}, elements}) {
        const auto result = parse_available_models(body);
        ASSERT_FALSE(result.error) << body;
        ASSERT_EQ(ids_of(result.models), (std::vector<std::string>{"Alpha", "mid", "zeta"}));
        EXPECT_EQ(result.models[0].object, "model");
        EXPECT_TRUE(result.models[0].created.is_null());
        EXPECT_EQ(result.models[0].owned_by, "unknown");
        EXPECT_EQ(result.models[1].object, "model");
        EXPECT_EQ(result.models[1].created, "yesterday");
        EXPECT_EQ(result.models[1].owned_by, "unknown");
        EXPECT_EQ(result.models[2].created, 1700000000);
        EXPECT_EQ(result.models[2].owned_by, "vorqa");
    }
    // A string, null, an object without `data`, or `data` that is an object or null all give the
    // same error.
    for (const Json& body : {Json("list"), Json(nullptr), Json{{"models", Json::array()}},
                             Json{{"data", {{"id", "x"}}}}, Json{{"data", nullptr}}}) {
        const auto result = parse_available_models(body);
        EXPECT_EQ(result.error, "Unexpected response format") << body;
        EXPECT_TRUE(result.models.empty());
    }
    const auto empty = parse_available_models({{"data", Json::array()}});
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.models.empty());
}

TEST(Merge, CatalogueOrderRestrictedToAvailableModels) {
    // Only catalogue records whose id appears in the available list survive, in the catalogue's
    // sorted order. "only-listed" is dropped because it is missing from the catalogue, and
    // "not-for-this-key" because it is missing from the list.
    const auto available = parse_available_models(Json::array({{{"id", "Kimi-K2.5"}}, {{"id", "GLM-4"}}, {{"id", "only-listed"}}}));
    const auto catalogue = parse_model_details(catalogue_with(Json::array({
        {{"real_model_name", "Kimi-K2.5"}, {"is_available", "false"}, {"tags", {"视觉"}}},
        {{"real_model_name", "not-for-this-key"}},
        {{"real_model_name", "GLM-4"}, {"context", "200"}},
    })));
    const auto merged = merge_models(available.models, catalogue);
    ASSERT_EQ(ids_of(merged), (std::vector<std::string>{"GLM-4", "Kimi-K2.5"}));
    EXPECT_EQ(merged[0].context_window, 200000);
    EXPECT_FALSE(merged[1].is_available);  // unavailable models stay in the list
    EXPECT_TRUE(merged[1].supports_vision);
}

TEST(Merge, FailedCatalogueGivesDefaultRecordsInTheListOrder) {
    // When the catalogue failed, each listed model becomes a default record carrying only its id,
    // in list order with duplicates kept, and an empty list gives an empty result.
    const std::vector<AvailableModel> available = {{.id = "zeta"}, {.id = "Alpha"}, {.id = "zeta"}};
    // The numeric code makes this catalogue an error even though its data is valid.
    const auto catalogue = parse_model_details({{"code", 200}, {"data", Json::array({{{"real_model_name", "zeta"}}})}});
    ASSERT_TRUE(catalogue.error);
    const auto merged = merge_models(available, catalogue);
    ASSERT_EQ(ids_of(merged), (std::vector<std::string>{"zeta", "Alpha", "zeta"}));
    ModelDetail expected;
    expected.id = "Alpha";
    EXPECT_EQ(merged[1], expected);
    EXPECT_TRUE(merge_models({}, catalogue).empty());
}

}  // namespace
}  // namespace tc
