#pragma once
// The API description (OpenAPI 3.1) and its interactive page, built from the same route
// tables and records that drive routing and validation.
#include <filesystem>
#include <vector>

#include "http/application.hpp"

namespace tc::http {

struct ApiDescriptionOptions {
    // The record named for every declared error status.
    const Record* error_record = nullptr;
    // Folder with the page's script and style (swagger-ui-dist), served below /docs/.
    std::filesystem::path docs_assets_dir;
    // Records no route names but clients build on, listed among the components all the same
    // (the channel settings records, from which the web interface draws its forms).
    std::vector<const Record*> extra_records;
};

Json build_openapi(const Application& app, const ApiDescriptionOptions& options);

// GET /openapi.json, GET /docs and the page's own files below /docs/. Registered first;
// the document is built once, on first request, from the finished application.
RouteGroup api_description_routes(const Application& app, ApiDescriptionOptions options);

// The record of one 422 detail entry, and of the 422 body.
const Record& validation_issue_record();
const Record& http_validation_error_record();

}  // namespace tc::http
