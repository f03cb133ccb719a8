#pragma once
// What the store operations of the model provider give back.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc {

// The store's own refusal of a default model among the fallbacks, or of a fallback equal to the
// default. The endpoints test both conflicts first, so this arises only when the stored choice
// changed in between. Nothing has been changed or saved when it is thrown.
class ModelConflict : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A change of one model choice (default or memory-search model).
struct ModelChange {
    bool success = false;                           // every save succeeded
    std::optional<std::string> backup_reference;    // of the pre-update backup
    std::optional<std::string> previous_model;
};

struct FallbackChange {
    bool success = false;
    std::optional<std::string> backup_reference;
    std::vector<std::string> previous_fallbacks;
};

// The provider API key written into every place it is read from.
struct ApiKeyUpdate {
    bool success = false;                         // all four writes succeeded
    std::optional<std::string> backup_reference;  // of the pre-update backup
};

struct ProviderModelsUpdate {
    bool success = false;
    std::int64_t models_written = 0;  // chat model entries written into the provider entry
};

// The forced model reset: its applied-changes map holds default_model_updated,
// fallback_models_updated, memory_search_updated, previous/new default model, previous/new
// fallback models and previous/new memory model, in that order.
struct ForcedReset {
    bool success = false;
    std::optional<std::string> backup_reference;
    Json applied_changes;
};

}  // namespace tc
