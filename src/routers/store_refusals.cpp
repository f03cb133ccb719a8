/*
 * Turns a StoreRefusal into an HttpError that carries its kind's status and its message; any other
 * exception gives nothing and is left to the caller.
 */
#include "routers/store_refusals.hpp"

#include "services/config_manager/store_refusal.hpp"

namespace tc::routers {

namespace {

int status_of(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::invalid_request: return 400;
        case RefusalKind::not_found: return 404;
        case RefusalKind::conflict: return 409;
        case RefusalKind::too_large: return 413;
    }
    // Reached only for a kind value outside the listed enumerators, which becomes 500.
    return 500;
}

}  // namespace

std::optional<http::HttpError> store_refusal_error(const std::exception& failure) {
    const auto* refusal = dynamic_cast<const StoreRefusal*>(&failure);
    if (refusal == nullptr) return std::nullopt;
    return http::HttpError(status_of(refusal->kind()), refusal->what());
}

}  // namespace tc::routers
