#pragma once
// The response envelopes shared by every endpoint group.
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& BaseResponse();
// BaseResponse with `success` defaulting to true; most responses derive from it.
const http::Record& SuccessResponse();
// Named in the API description for declared error statuses; never sent as such.
const http::Record& ErrorResponse();

}  // namespace tc::schemas
