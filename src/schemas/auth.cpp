#include "schemas/auth.hpp"

#include "schemas/base.hpp"

namespace tc::schemas {

using http::Default;
using http::Record;
using http::Type;

const Record& AuthRequest() {
    static const Record record = [] {
        Record r("AuthRequest", "Authentication request model");
        r.field("api_key", Type::string().or_null(), "API key to validate", Default{nullptr});
        return r;
    }();
    return record;
}

const Record& AuthResponse() {
    static const Record record = [] {
        Record r("AuthResponse", "Authentication response model", &SuccessResponse());
        r.field("valid", Type::boolean(), "Whether the API key is valid")
            .field("auth_enabled", Type::boolean(), "Whether authentication is enabled");
        return r;
    }();
    return record;
}

}  // namespace tc::schemas
