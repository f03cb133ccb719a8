#pragma once
// A store operation that refuses with a reason the caller must hear as such: the web layer
// answers it with the status of its kind (see routers/store_refusals.cpp). Thrown out of a
// writing frame's edit, it passes through the frame untouched: nothing is published or saved.
#include <stdexcept>
#include <string>

namespace tc {

enum class RefusalKind {
    invalid_request,    // the request cannot be carried out as asked (400)
    not_found,          // it selects nothing to act on (404)
    conflict,           // the store's state forbids it now (409)
    too_large,          // its result would pass a size limit (413)
};

class StoreRefusal : public std::runtime_error {
public:
    StoreRefusal(RefusalKind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
    RefusalKind kind() const noexcept { return kind_; }

private:
    RefusalKind kind_;
};

}  // namespace tc
