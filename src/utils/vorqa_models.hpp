#pragma once
// The model provider's records and the pure rules around them: reading its two answers
// (the OpenAI-compatible model list and the dashboard catalogue), merging them, telling
// embedding models apart, and turning a model's details into the gateway's model entry.
//
// The provider's answers are untrusted. Elements of an unexpected shape are skipped
// (a model-list element whose `id` is not a non-empty text, a catalogue element whose
// `real_model_name` is not a non-empty text); members of an unexpected type fall back to
// their default (`object`, `owned_by`, `upstream_type`, a `context` that is no usable
// number); tag elements that are not texts are dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

// Context size used when the catalogue gives none that can be read.
inline constexpr std::int64_t DEFAULT_CONTEXT_WINDOW = 128000;
inline constexpr std::int64_t DEFAULT_MAX_TOKENS = 16384;

// One model the key may use, from the model list.
struct AvailableModel {
    std::string id;
    std::string object = "model";
    Json created;  // as received; null when absent
    std::string owned_by = "unknown";
};

// What one model can do, from the catalogue (or defaults when the catalogue failed).
struct ModelDetail {
    std::string id;
    std::int64_t context_window = DEFAULT_CONTEXT_WINDOW;
    bool supports_vision = false;
    bool supports_reasoning = false;
    std::vector<std::string> tags;
    std::string upstream_type = "openai";
    bool is_available = true;

    // {"id", "contextWindow", "supportsVision", "supportsReasoning", "tags", "upstreamType", "isAvailable"}
    Json to_json() const;
    bool operator==(const ModelDetail&) const = default;
};

// A list, or the text saying why there is none (then the list is empty).
struct AvailableModelsResult {
    std::vector<AvailableModel> models;
    std::optional<std::string> error;
};

struct ModelDetailsResult {
    std::vector<ModelDetail> models;
    std::optional<std::string> error;
};

// True when the lower-cased id contains one of the embedding keywords anywhere.
bool is_embedding_model(std::string_view model_id);

// The gateway's entry for a chat model: id, name, reasoning, input, cost, contextWindow,
// maxTokens, then `api` for the VORQA-O family (case-sensitive prefix) or `compat` otherwise.
Json build_model_config(const ModelDetail& detail, std::int64_t max_tokens = DEFAULT_MAX_TOKENS);

// The model list's body (already decoded): an object with `data`, or a bare array.
// Records sorted by id (byte order, which is code-point order for UTF-8).
AvailableModelsResult parse_available_models(const Json& body);

// The catalogue's body (already decoded): {"code": "200", "data": [...]}. Records sorted by id.
ModelDetailsResult parse_model_details(const Json& body);

// A catalogue `context` (thousands of tokens) as a token count: the whole part of a number or
// of a decimal text, times 1000. DEFAULT_CONTEXT_WINDOW when it is absent, not a number, not
// positive, or too large to count.
std::int64_t context_window_from(const Json* context);

// The models the key may use, with their details: the catalogue's records whose id is
// available, in catalogue order; when the catalogue failed, a default record per available
// model in the available list's order.
std::vector<ModelDetail> merge_models(const std::vector<AvailableModel>& available,
                                      const ModelDetailsResult& catalogue);

}  // namespace tc
