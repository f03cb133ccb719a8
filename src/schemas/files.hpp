/*
 * Declares the file manager's records, body and response records first, then the query records and
 * the upload form. Each accessor returns a reference to a record built once, on first call.
 */
#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& FileInfo();
const http::Record& FileListRequest();
const http::Record& FileListResponse();
const http::Record& FileOperationRequest();
const http::Record& FileOperationResponse();
const http::Record& FileUploadResponse();
const http::Record& FileBatchOperationRequest();
const http::Record& FilePermissionRequest();
const http::Record& FilePermissionResponse();

// Query parameters and the upload's form.
const http::Record& FileUploadQuery();
const http::Record& FileUploadForm();
const http::Record& FileDownloadQuery();
const http::Record& FileDeleteQuery();
const http::Record& FileMkdirQuery();

}  // namespace tc::schemas
