/*
 * Declares the JSONPath request and response accessors, each returning one record that is shared
 * for the program's life after its first call.
 */
#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& JsonPathGetRequest();
const http::Record& JsonPathGetResponse();
const http::Record& JsonPathLocateRequest();
const http::Record& JsonPathLocateResponse();
const http::Record& JsonPathSetRequest();
const http::Record& JsonPathSetResponse();
const http::Record& JsonPathRollbackRequest();
const http::Record& JsonPathRollbackResponse();

}  // namespace tc::schemas
