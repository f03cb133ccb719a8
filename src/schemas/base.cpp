/*
 * Builds the three response envelopes as function-local statics created on first call, so every
 * caller shares one instance for the program's life. SuccessResponse and ErrorResponse both take
 * BaseResponse as their base and declare success again, each with its own fixed default.
 * ErrorResponse adds two nullable fields that default to null.
 */
#include "schemas/base.hpp"

namespace tc::schemas {

using http::Default;
using http::Record;
using http::Type;

const Record& BaseResponse() {
    static const Record record = std::move(Record("BaseResponse", "Base response model")
            .field("success", Type::boolean(), "Whether the operation was successful")
            .field("message", Type::string(), "Response message"));
    return record;
}

const Record& SuccessResponse() {
    static const Record record = std::move(Record("SuccessResponse", "Success response model", &BaseResponse())
            .field("success", Type::boolean(), "Whether the operation was successful", Default{true}));
    return record;
}

const Record& ErrorResponse() {
    static const Record record = std::move(Record("ErrorResponse", "Error response model", &BaseResponse())
            .field("success", Type::boolean(), "Whether the operation was successful", Default{false})
            .field("error_code", Type::string().or_null(), "Error code for programmatic handling", Default{nullptr})
            .field("details", Type::map_of(Type::any()).or_null(), "Additional error details", Default{nullptr}));
    return record;
}

}  // namespace tc::schemas
