#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& JsonPathGetRequest();
const http::Record& JsonPathGetResponse();
const http::Record& JsonPathSetRequest();
const http::Record& JsonPathSetResponse();

}  // namespace tc::schemas
