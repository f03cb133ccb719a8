#pragma once
#include <string>
#include <string_view>

#include "http/records.hpp"
#include "utils/json_io.hpp"

namespace tc::schemas {

const http::Record& UpdateApiKeyRequest();
const http::Record& UpdateApiKeyResponse();
const http::Record& RefreshModelsRequest();
const http::Record& RefreshModelsResponse();
const http::Record& ModelCapability();
const http::Record& ModelInfo();
const http::Record& ModelListResponse();
const http::Record& SetDefaultModelRequest();
const http::Record& SetDefaultModelResponse();
const http::Record& SetFallbackModelsRequest();
const http::Record& SetFallbackModelsResponse();
const http::Record& RollbackRequest();
const http::Record& RollbackResponse();
const http::Record& ForceRollbackRequest();
const http::Record& ForceRollbackResponse();
const http::Record& SetMemorySearchModelRequest();
const http::Record& SetMemorySearchModelResponse();

// The validators of the model-name fields, exposed for their tests. Both throw
// http::ValueRefused with the message the client sees.
Json trimmed_model_name(Json name);     // surrounding white space removed; empty refused
Json distinct_model_names(Json names);  // each trimmed, empty refused, exact repeats dropped

}  // namespace tc::schemas
