/*
 * Builds the authentication request and response records once each, on first call, into
 * function-local statics returned by reference. The two responses take SuccessResponse as their
 * base, so they carry its envelope fields beside their own.
 */
#include "schemas/auth.hpp"

#include "schemas/base.hpp"

namespace tc::schemas {

using http::Default;
using http::Record;
using http::Type;

const Record& AuthRequest() {
    // api_key is nullable and defaults to null, so a body that omits it gets null.
    static const Record record = std::move(Record("AuthRequest", "Authentication request model")
            .field("api_key", Type::string().or_null(), "API key to validate", Default{nullptr}));
    return record;
}

const Record& AuthResponse() {
    static const Record record = std::move(Record("AuthResponse", "Authentication response model", &SuccessResponse())
            .field("valid", Type::boolean(), "Whether the API key is valid")
            .field("auth_enabled", Type::boolean(), "Whether authentication is enabled"));
    return record;
}

const Record& AuthModeResponse() {
    static const Record record =
        std::move(Record("AuthModeResponse", "Whether requests need the console token", &SuccessResponse())
                      .field("token_required", Type::boolean(), "Whether the Bearer token is required"));
    return record;
}

}  // namespace tc::schemas
