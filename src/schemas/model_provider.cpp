/*
 * Describes the model provider endpoints: updating the API key, refreshing and listing models,
 * choosing the default, fallback and memory search models, and two kinds of rollback. Two field
 * checks, trimmed_model_name and distinct_model_names, are attached through FieldCheck; each
 * normalizes a submitted value or refuses it with http::ValueRefused. with_backup_created appends
 * the backup flag, and the Set responses call it midway through their chains, so the flag sits
 * between their own fields and their previous-value field. Each record is a function-local static
 * built once, and ModelListResponse nests ModelInfo, which nests ModelCapability.
 */
#include "schemas/model_provider.hpp"

#include <unordered_set>

#include "schemas/base.hpp"
#include "utils/text.hpp"

namespace tc::schemas {

using http::Default;
using http::FieldCheck;
using http::MinLength;
using http::Record;
using http::Type;

// Trims surrounding whitespace and returns the trimmed string as the new value, so "  m1 " becomes
// "m1". A value of only whitespace, which still meets MinLength 1, is refused.
Json trimmed_model_name(Json name) {
    std::string trimmed = trim_whitespace(name.get_ref<const std::string&>());
    if (trimmed.empty()) throw http::ValueRefused("Model name cannot be empty or whitespace only");
    return trimmed;
}

// Trims each name, refuses the whole list if any name is blank after trimming, and keeps only the
// first of equal trimmed names, in the order sent. Example: [" a", "b", "a ", "b"] gives ["a",
// "b"]; [] gives []; ["a", " "] is refused.
Json distinct_model_names(Json names) {
    Json kept = Json::array();
    // seen holds trimmed names, so names that differ only in surrounding whitespace count as
    // duplicates.
    std::unordered_set<std::string> seen;
    for (const Json& name : names) {
        std::string trimmed = trim_whitespace(name.get_ref<const std::string&>());
        if (trimmed.empty()) throw http::ValueRefused("Model names cannot be empty or whitespace only");
        // insert's second member is true only for a first sighting; later equal names are dropped
        // without error.
        if (seen.insert(trimmed).second) kept.push_back(std::move(trimmed));
    }
    return kept;
}

namespace {

// Takes the record by value and returns it, so it can wrap a temporary in the middle of a chain;
// fields added after it come after backup_created.
Record with_backup_created(Record record) {
    record.field("backup_created", Type::boolean(), "Whether a backup was created");
    return record;
}

}  // namespace

const Record& UpdateApiKeyRequest() {
    // Only MinLength 1 guards the key; unlike model_name, no FieldCheck is attached.
    static const Record record = std::move(Record("UpdateApiKeyRequest", "Request to update the API key")
            .field("apikey", Type::string(), "Vorqa API key", MinLength{1}));
    return record;
}

const Record& UpdateApiKeyResponse() {
    static const Record record = with_backup_created(
        std::move(Record("UpdateApiKeyResponse", "Response after updating the API key", &SuccessResponse())
            .field("api_key_preview", Type::string(), "Masked preview of the API key")));
    return record;
}

const Record& RefreshModelsRequest() {
    // Has no fields: the refresh, like both rollback requests, takes no parameters.
    static const Record record("RefreshModelsRequest", "Request to refresh the models from the provider");
    return record;
}

const Record& RefreshModelsResponse() {
    static const Record record = std::move(
        Record("RefreshModelsResponse", "Response after refreshing the models", &SuccessResponse())
            .field("models_added", Type::integer(), "Number of models added or updated")
            .field("models_removed", Type::integer(), "Number of models removed")
            .field("backup_created", Type::boolean(), "Whether a backup was created")
            .field("provider_config_updated", Type::boolean(), "Whether the provider configuration was updated"));
    return record;
}

const Record& ModelCapability() {
    // Each input_types entry must be "text" or "image"; supports_vision is a separate flag beside
    // them.
    static const Record record = std::move(
        Record("ModelCapability", "Model capability information")
            .field("input_types", Type::array_of(Type::one_of({"text", "image"})), "Supported input types")
            .field("reasoning", Type::boolean(), "Whether the model supports reasoning")
            .field("context_window", Type::integer(), "Context window size in tokens")
            .field("max_tokens", Type::integer(), "Maximum output tokens")
            .field("supports_vision", Type::boolean(), "Whether the model supports vision input"));
    return record;
}

const Record& ModelInfo() {
    // Defaults fill provider, upstream_type, tags and is_available, leaving id, name and
    // capabilities without one.
    static const Record record = std::move(
        Record("ModelInfo", "Model information")
            .field("id", Type::string(), "Model ID")
            .field("name", Type::string(), "Model display name")
            .field("provider", Type::string(), "Provider name", Default{"vorqa"})
            .field("capabilities", Type::record(ModelCapability()), "Model capabilities")
            .field("tags", Type::array_of(Type::string()), "Model tags", Default{Json::array()})
            .field("upstream_type", Type::string(), "Upstream API type", Default{"openai"})
            .field("is_available", Type::boolean(), "Whether the model is available", Default{true}));
    return record;
}

const Record& ModelListResponse() {
    static const Record record = std::move(
        Record("ModelListResponse", "Response listing the configured models", &SuccessResponse())
            .field("chat_models", Type::array_of(Type::record(ModelInfo())), "Chat models")
            .field("embedding_models", Type::array_of(Type::record(ModelInfo())), "Embedding models")
            .field("total_count", Type::integer(), "Total number of models")
            .field("chat_models_count", Type::integer(), "Number of chat models")
            .field("embedding_models_count", Type::integer(), "Number of embedding models")
            .field("provider", Type::string(), "Provider name", Default{"vorqa"}));
    return record;
}

const Record& SetDefaultModelRequest() {
    // The value may carry the provider prefix or not; a name of only whitespace meets MinLength 1
    // but is refused by trimmed_model_name.
    static const Record record = std::move(
        Record("SetDefaultModelRequest", "Request to set the default model")
            .field("model_name", Type::string(), "Model name (with or without the vorqa/ prefix)", MinLength{1},
                   FieldCheck{trimmed_model_name}));
    return record;
}

const Record& SetDefaultModelResponse() {
    static const Record record = std::move(with_backup_created(std::move(
        Record("SetDefaultModelResponse", "Response after setting the default model", &SuccessResponse())
            .field("model_name", Type::string(), "Default model key")
            .field("provider", Type::string(), "Provider name")))
            .field("previous_model", Type::string().or_null(), "Previous default model", Default{nullptr}));
    return record;
}

const Record& SetFallbackModelsRequest() {
    // An omitted list defaults to empty; after distinct_model_names, [" x", "x"] arrives as ["x"],
    // in the order of first appearance.
    static const Record record = std::move(
        Record("SetFallbackModelsRequest", "Request to set the fallback models")
            .field("fallback_model_names", Type::array_of(Type::string()), "Fallback model names, in order",
                   Default{Json::array()}, FieldCheck{distinct_model_names}));
    return record;
}

const Record& SetFallbackModelsResponse() {
    static const Record record = std::move(with_backup_created(std::move(
        Record("SetFallbackModelsResponse", "Response after setting the fallback models", &SuccessResponse())
            .field("fallback_models", Type::array_of(Type::string()), "Fallback model keys, in order")
            .field("provider", Type::string(), "Provider name")))
            .field("previous_fallbacks", Type::array_of(Type::string()).or_null(), "Previous fallback models",
                   Default{nullptr}));
    return record;
}

const Record& RollbackRequest() {
    static const Record record("RollbackRequest", "Request to roll back to the previous git backup commit");
    return record;
}

const Record& RollbackResponse() {
    // server_default_model is nullable with a null default, while the fallback list and
    // applied_changes default to empty containers.
    static const Record record = std::move(with_backup_created(
        Record("RollbackResponse", "Response after rolling back the configuration", &SuccessResponse()))
            .field("server_default_model", Type::string().or_null(), "Default model after the rollback",
                   Default{nullptr})
            .field("server_fallback_models", Type::array_of(Type::string()), "Fallback models after the rollback",
                   Default{Json::array()})
            .field("applied_changes", Type::map_of(Type::any()), "What the rollback changed", Default{Json::object()}));
    return record;
}

const Record& ForceRollbackRequest() {
    static const Record record("ForceRollbackRequest", "Request to reset the model settings to their fixed state");
    return record;
}

const Record& ForceRollbackResponse() {
    // Unlike in RollbackResponse, default_model here is a string with no null option and no
    // default.
    static const Record record = std::move(with_backup_created(
        Record("ForceRollbackResponse", "Response after the forced model reset", &SuccessResponse()))
            .field("default_model", Type::string(), "Default model after the reset")
            .field("memory_search_model", Type::string(), "Memory search model after the reset")
            .field("fallback_models", Type::array_of(Type::string()), "Fallback models after the reset",
                   Default{Json::array()})
            .field("applied_changes", Type::map_of(Type::any()), "What the reset changed", Default{Json::object()}));
    return record;
}

const Record& SetMemorySearchModelRequest() {
    // Stored as given: no FieldCheck trims this name, so " e1" keeps its leading space.
    static const Record record = std::move(
        Record("SetMemorySearchModelRequest", "Request to set the memory search (embedding) model")
            .field("model_name", Type::string(), "Embedding model name, stored as given", MinLength{1}));
    return record;
}

const Record& SetMemorySearchModelResponse() {
    static const Record record = std::move(with_backup_created(std::move(
        Record("SetMemorySearchModelResponse", "Response after setting the memory search model", &SuccessResponse())
            .field("model_name", Type::string(), "Memory search model")))
            .field("previous_model", Type::string().or_null(), "Previous memory search model", Default{nullptr}));
    return record;
}

}  // namespace tc::schemas
