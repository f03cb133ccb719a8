// The application's own records and the API description of the assembled application.
#include <gtest/gtest.h>

#include <functional>

#include "app/assembly.hpp"
#include "http/openapi.hpp"
#include "schemas/auth.hpp"
#include "schemas/base.hpp"
#include "schemas/status.hpp"

namespace tc {
namespace {

// AuthResponse serialization writes members in the record's own order, not the input's. It adds
// "success" with its default of true even though the input lacks it, and it drops the unknown
// member "x".
TEST(AppRecords, AuthResponseMemberOrder) {
    Json value = Json::parse(R"({"auth_enabled": true, "valid": false, "message": "API key invalid", "x": 1})");
    EXPECT_EQ(json_io::dump(schemas::AuthResponse().serialize(value), -1),
              R"({"success":true,"message":"API key invalid","valid":false,"auth_enabled":true})");
    // {} is a valid request; api_key defaults to null.
    EXPECT_EQ(json_io::dump(schemas::AuthRequest().validate(Json::object()), -1), R"({"api_key":null})");
}

// Nested records are reordered as well (memory becomes total, used, available, percent). The
// absent memory_search_model comes out as null. Integer percents such as 0 and 50 are written as
// 0.0 and 50.0.
TEST(AppRecords, ConfigStatusResponseMemberOrder) {
    Json value = Json::parse(R"({
      "system_resources": {"disk": {"percent": 50, "free": 5, "used": 5, "total": 10},
                           "cpu": {"percent": 0},
                           "memory": {"percent": 12.5, "available": 7, "used": 1, "total": 8}},
      "last_backup": null, "auth_enabled": false, "api_key_configured": true, "total_models": 0,
      "fallback_models": [], "default_model": "vorqa/A",
      "server_config_path": "/h/server-config.json", "config_path": "/h/tarnwick.json",
      "message": "Configuration status retrieved successfully"})");
    EXPECT_EQ(json_io::dump(schemas::ConfigStatusResponse().serialize(value), -1),
              R"({"success":true,"message":"Configuration status retrieved successfully",)"
              R"("config_path":"/h/tarnwick.json","server_config_path":"/h/server-config.json",)"
              R"("default_model":"vorqa/A","fallback_models":[],"memory_search_model":null,)"
              R"("total_models":0,"api_key_configured":true,"auth_enabled":false,"last_backup":null,)"
              R"("system_resources":{"memory":{"total":8,"used":1,"available":7,"percent":12.5},)"
              R"("cpu":{"percent":0.0},"disk":{"total":10,"used":5,"free":5,"percent":50.0}}})");
}

// The application as the program builds it; the store is never reached by these requests.
class AssembledAppTest : public ::testing::Test {
protected:
    // Each test calls this once before any send. Static files are served from the test fixtures,
    // and the API info comes from the program's own title, description and version constants. The
    // allow-list text and the token flag are handed unchanged to assemble_application.
    void assemble(std::optional<std::string> ip_whitelist, bool token_configured = true) {
        state_.static_dir = std::filesystem::path(TC_SOURCE_DIR) / "tests/fixtures";
        state_.static_dir_at_start = true;
        app_ = std::make_unique<http::Application>(http::ApiInfo{API_TITLE, API_DESCRIPTION, API_VERSION});
        assemble_application(*app_, state_, {std::move(ip_whitelist), token_configured});
    }

    // Builds a request in memory and hands it straight to the application's handler, so no socket
    // is involved. The target equals the path, so no query string is ever sent. A null peer stands
    // for a client whose address could not be determined.
    http::Response send(const std::string& method, const std::string& path, std::optional<std::string> peer,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        // A default-constructed request; only the fields set below differ from their defaults.
        http::Request request;
        request.method = method;
        request.path = path;
        request.target = path;
        request.peer_address = std::move(peer);
        // Headers are added in the given order.
        for (auto& [name, value] : headers) request.headers.add(name, value);
        return app_->handle(request);
    }

    // Filled in by assemble; the tests never reach the store, so only the static directory fields
    // are set.
    RouterContext state_;
    // Null until assemble runs; send dereferences it, so calling send first is undefined.
    std::unique_ptr<http::Application> app_;
};

// The allow list is checked ahead of routing and CORS. A refused request gets a 403 even on a
// preflight, and it never receives an Access-Control-Allow-Origin header.
TEST_F(AssembledAppTest, IpAllowListRefusesBeforeEverythingElse) {
    assemble(" 127.0.0.1 , 10.0.0.5 ");
    EXPECT_EQ(send("GET", "/health", "127.0.0.1").body, R"({"status":"healthy"})");
    // Every case carries a CORS preflight's headers, so a response that went through CORS handling
    // would show an Allow-Origin header.
    const std::vector<std::pair<std::string, std::string>> preflight = {
        {"Origin", "http://page.example"}, {"Access-Control-Request-Method", "POST"}};
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> peer;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/health", "10.0.0.6", R"({"detail":"Access denied: IP address not allowed","error":"ip_not_whitelisted"})"},
        {"GET", "/docs", "::ffff:127.0.0.1", R"({"detail":"Access denied: IP address not allowed","error":"ip_not_whitelisted"})"},
        {"OPTIONS", "/api/auth", "10.0.0.6", R"({"detail":"Access denied: IP address not allowed","error":"ip_not_whitelisted"})"},
        {"GET", "/health", std::nullopt, R"({"detail":"Access denied: unable to determine client IP","error":"unknown_ip"})"},
    };
    for (const auto& c : cases) {
        // The preflight headers go with every method, including GET.
        http::Response response = send(c.method, c.path, c.peer, preflight);
        EXPECT_EQ(response.status, 403) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        // Proves the refusal is answered before CORS headers are added.
        EXPECT_FALSE(response.headers.contains("Access-Control-Allow-Origin")) << c.path;
    }
}

// Paths under /api that match no route, and a GET to the POST-only /api/auth, all answer a JSON
// 404. Names that only begin like a real route (/healthz, /docsearch) are not matched by it. The
// catch-all itself accepts only GET.
TEST_F(AssembledAppTest, CatchAllAndReservedPrefixes) {
    // No allow list, so every peer is let through.
    assemble(std::nullopt);
    const std::pair<const char*, int> cases[] = {
        {"/api/nothing-here", 404}, {"/api/auth", 404}, {"/healthz", 404}, {"/docsearch", 404},
        {"/static/missing.js", 404}, {"/openapi.json", 200}, {"/health", 200},
    };
    // /openapi.json and /health answer 200 with no token sent.
    for (const auto& [path, status] : cases) EXPECT_EQ(send("GET", path, "127.0.0.1").status, status) << path;
    EXPECT_EQ(send("GET", "/api/nothing-here", "127.0.0.1").body, R"({"detail":"Not found"})");
    // A POST to the catch-all ("/nowhere"), to "/api/auth/" with its trailing slash, or to the
    // GET-only /health gets 405 with Allow: GET. The trailing slash keeps "/api/auth/" from
    // matching the POST route.
    for (const char* path : {"/nowhere", "/api/auth/", "/health"}) {
        http::Response response = send("POST", path, "127.0.0.1");
        EXPECT_EQ(response.status, 405) << path;
        EXPECT_EQ(response.headers.get("Allow"), "GET") << path;
    }
}

// Every "$ref" in the document names a record of components.schemas.
void expect_refs_resolve(const Json& node, const Json& schemas, const std::string& where) {
    // Walks the whole document. Objects are searched key by key; arrays item by item.
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            // Only members literally named "$ref" are checked; every other member is descended
            // into.
            if (key == "$ref") {
                const std::string ref = value.get<std::string>();
                const std::string prefix = "#/components/schemas/";
                // rfind with start 0 is a starts-with test. ASSERT only returns from this call, so
                // the walk of sibling nodes goes on.
                ASSERT_EQ(ref.rfind(prefix, 0), 0u) << where;
                EXPECT_TRUE(schemas.contains(ref.substr(prefix.size()))) << ref << " at " << where;
            } else {
                // The location text grows by one "/key" per level, for instance
                // "/paths/~health..." style paths of plain keys, and is used only in failure
                // messages.
                expect_refs_resolve(value, schemas, where + "/" + key);
            }
        }
    } else if (node.is_array()) {
        // Array items keep their parent's location, with no index added.
        for (const auto& item : node) expect_refs_resolve(item, schemas, where);
    }
}

// The "$ref" of the JSON body below `at` (e.g. "/responses/200"), or "" when there is none.
std::string ref_of(const Json& operation, const std::string& at) {
    // "~1" is the JSON Pointer escape for "/", so this addresses the "application/json" media type
    // under `at`.
    const Json::json_pointer pointer(at + "/content/application~1json/schema/$ref");
    // A missing body, media type or $ref all yield "". For example, ref_of(op, "/responses/200")
    // is "" for /health, which documents no response record.
    return operation.contains(pointer) ? operation.at(pointer).get<std::string>() : "";
}

// The description is fetched through the app itself, so this checks what a client actually
// receives.
TEST_F(AssembledAppTest, ApiDescriptionListsEveryRoute) {
    assemble(std::nullopt);
    http::Response response = send("GET", "/openapi.json", "127.0.0.1");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    const Json doc = json_io::parse(response.body);

    // The title, description and version are the constants passed to http::Application in
    // assemble.
    EXPECT_EQ(doc["info"], Json::parse(R"({"title":"Tarnwick Configuration API",
        "description":"API for managing Tarnwick configuration","version":"1.0.0"})"));

    // One row per route with a JSON body. The empty string means "none" for the tag, request and
    // response fields.
    struct Expected {
        const char* path;
        const char* method;
        const char* tag;       // "" for none
        const char* request;   // record name, "" for none
        const char* response;  // record name, "" for none
        // Guarded routes must declare the bearer scheme and a 401 answered with ErrorResponse.
        bool guarded;          // also: ErrorResponse for 401
    };
    // /health is the only unguarded row and the only row without a tag. The two restore-previous
    // routes are POSTs without a request body.
    const Expected routes[] = {
        {"/health", "get", "", "", "", false},
        {"/status", "get", "", "", "ConfigStatusResponse", true},
        {"/api/auth", "post", "auth", "AuthRequest", "AuthResponse", true},
        {"/api/channel/get", "post", "channel", "GetChannelRequest", "GetChannelResponse", true},
        {"/api/channel/set", "post", "channel", "SetChannelRequest", "SetChannelResponse", true},
        {"/api/channel/delete", "post", "channel", "DeleteChannelRequest", "DeleteChannelResponse", true},
        {"/api/channel/list", "get", "channel", "", "ListChannelsResponse", true},
        {"/api/channel/validate", "post", "channel", "ValidateChannelRequest", "ValidateChannelResponse", true},
        {"/api/files/list", "post", "files", "FileListRequest", "FileListResponse", true},
        {"/api/files/move", "post", "files", "FileOperationRequest", "FileOperationResponse", true},
        {"/api/files/copy", "post", "files", "FileOperationRequest", "FileOperationResponse", true},
        {"/api/files/batch", "post", "files", "FileBatchOperationRequest", "FileOperationResponse", true},
        {"/api/files/permissions", "post", "files", "FilePermissionRequest", "FilePermissionResponse", true},
        {"/api/manual-json-operation/get", "post", "manual_json", "JsonPathGetRequest", "JsonPathGetResponse", true},
        {"/api/manual-json-operation/set", "post", "manual_json", "JsonPathSetRequest", "JsonPathSetResponse", true},
        {"/api/manual-json-operation/rollback", "post", "manual_json", "JsonPathRollbackRequest",
         "JsonPathRollbackResponse", true},
        {"/api/model_provider/apikey", "post", "model_provider", "UpdateApiKeyRequest", "UpdateApiKeyResponse", true},
        {"/api/model_provider/refresh-models", "post", "model_provider", "RefreshModelsRequest",
         "RefreshModelsResponse", true},
        {"/api/model_provider/models", "get", "model_provider", "", "ModelListResponse", true},
        {"/api/model_provider/default-model", "post", "model_provider", "SetDefaultModelRequest",
         "SetDefaultModelResponse", true},
        {"/api/model_provider/fallback-models", "post", "model_provider", "SetFallbackModelsRequest",
         "SetFallbackModelsResponse", true},
        {"/api/model_provider/rollback", "post", "model_provider", "RollbackRequest", "RollbackResponse", true},
        {"/api/model_provider/force-rollback", "post", "model_provider", "ForceRollbackRequest",
         "ForceRollbackResponse", true},
        {"/api/model_provider/memory-search-model", "post", "model_provider", "SetMemorySearchModelRequest",
         "SetMemorySearchModelResponse", true},
        {"/api/process/start", "post", "process", "ProcessStartRequest", "ProcessStartResponse", true},
        {"/api/process/stop", "post", "process", "ProcessStopRequest", "ProcessStopResponse", true},
        {"/api/process/restart", "post", "process", "ProcessRestartRequest", "ProcessRestartResponse", true},
        {"/api/process/status", "post", "process", "ProcessStatusRequest", "ProcessStatusResponse", true},
        {"/api/process/doctor", "post", "process", "ProcessDoctorRequest", "ProcessDoctorResponse", true},
        {"/api/process/upgrade", "post", "process", "ProcessUpgradeRequest", "ProcessUpgradeResponse", true},
        {"/api/process/reinstall", "post", "process", "ProcessReinstallRequest", "ProcessReinstallResponse", true},
        {"/api/config-restore/commits", "post", "config-restore", "CommitListRequest", "CommitListResponse", true},
        {"/api/config-restore/restore", "post", "config-restore", "RestoreToCommitRequest", "RestoreToCommitResponse",
         true},
        {"/api/config-restore/restore-previous", "post", "config-restore", "", "RestoreToPreviousResponse", true},
        {"/api/config-restore/smart-restore-previous", "post", "config-restore", "", "SmartRestoreResponse", true},
        {"/api/config-restore/file", "post", "config-restore", "CommitFileRequest", "CommitFileResponse", true},
    };
    // The records that every $ref below must resolve to.
    const Json& schemas = doc["components"]["schemas"];
    for (const auto& r : routes) {
        // ASSERT ends the test at the first missing route, since the reads below would otherwise
        // index an absent path.
        ASSERT_TRUE(doc["paths"].contains(r.path) && doc["paths"][r.path].contains(r.method)) << r.path;
        const Json& op = doc["paths"][r.path][r.method];
        // value() treats a missing "tags" member as an empty array, so an untagged route passes
        // both when tags is absent and when it is empty.
        EXPECT_EQ(op.value("tags", Json::array()), *r.tag ? Json::array({r.tag}) : Json::array()) << r.path;
        // A route that takes a body also documents a 422 answered with HTTPValidationError. A
        // route without one has neither a requestBody nor a 422.
        if (*r.request) {
            EXPECT_EQ(ref_of(op, "/requestBody"), std::string("#/components/schemas/") + r.request);
            EXPECT_EQ(ref_of(op, "/responses/422"), "#/components/schemas/HTTPValidationError");
        } else {
            EXPECT_FALSE(op.contains("requestBody")) << r.path;
            EXPECT_FALSE(op["responses"].contains("422")) << r.path;
        }
        // A row with no response record expects "" from ref_of, meaning no JSON schema under the
        // 200 response.
        EXPECT_EQ(ref_of(op, "/responses/200"),
                  *r.response ? std::string("#/components/schemas/") + r.response : "")
            << r.path;
        // "security" is present exactly when the row is guarded.
        EXPECT_EQ(op.contains("security"), r.guarded) << r.path;
        if (r.guarded) {
            EXPECT_EQ(op["security"], Json::parse(R"([{"HTTPBearer":[]}])")) << r.path;
            EXPECT_EQ(ref_of(op, "/responses/401"), "#/components/schemas/ErrorResponse") << r.path;
        }
    }
    // The file manager's routes that take query parameters (and the upload its form).
    struct QueryRoute {
        const char* path;
        const char* method;
        const char* response;  // record name, "" for none
    };
    // Their inputs come in the query string rather than a JSON body, so each is checked for a
    // required "path" parameter first, plus 422 and 403 responses.
    const QueryRoute query_routes[] = {
        {"/api/files/upload", "post", "FileUploadResponse"},
        {"/api/files/download", "get", ""},
        {"/api/files/delete", "delete", "FileOperationResponse"},
        {"/api/files/mkdir", "post", "FileOperationResponse"},
    };
    // download has no 200 record, since its body is the file itself rather than JSON.
    for (const auto& r : query_routes) {
        ASSERT_TRUE(doc["paths"].contains(r.path) && doc["paths"][r.path].contains(r.method)) << r.path;
        const Json& op = doc["paths"][r.path][r.method];
        EXPECT_EQ(op["tags"], Json::array({"files"})) << r.path;
        EXPECT_EQ(op["parameters"][0]["name"], "path") << r.path;
        EXPECT_EQ(op["parameters"][0]["required"], true) << r.path;
        EXPECT_EQ(ref_of(op, "/responses/422"), "#/components/schemas/HTTPValidationError") << r.path;
        EXPECT_EQ(ref_of(op, "/responses/403"), "#/components/schemas/ErrorResponse") << r.path;
        EXPECT_EQ(ref_of(op, "/responses/200"), *r.response ? std::string("#/components/schemas/") + r.response : "")
            << r.path;
    }
    // Only download documents a 404, and it takes "inline" as its second parameter.
    const Json& download = doc["paths"]["/api/files/download"]["get"];
    EXPECT_EQ(ref_of(download, "/responses/404"), "#/components/schemas/ErrorResponse");
    EXPECT_EQ(download["parameters"][1]["name"], "inline");
    // The upload body is a multipart form whose record is named "Body_upload_file". Its "file"
    // field is described as binary.
    const Json& upload_body = doc["paths"]["/api/files/upload"]["post"]["requestBody"];
    EXPECT_EQ(upload_body["content"]["multipart/form-data"]["schema"]["$ref"], "#/components/schemas/Body_upload_file");
    EXPECT_EQ(schemas["Body_upload_file"]["properties"]["file"]["format"], "binary");

    // Routes kept out of the description.
    for (const char* hidden : {"/openapi.json", "/docs", "/docs/{file}", "/static/{path}", "/{full_path}"}) {
        // The description, docs, static files and the catch-all are served but not listed.
        EXPECT_FALSE(doc["paths"].contains(hidden)) << hidden;
    }
    // The tag list is compared as a whole, so the order and the absence of any other tag both
    // matter.
    EXPECT_EQ(doc["tags"], Json::parse(R"([{"name":"auth"},{"name":"channel"},{"name":"files"},{"name":"manual_json"},{"name":"model_provider"},{"name":"process"},{"name":"config-restore"}])"));
    EXPECT_EQ(doc["components"]["securitySchemes"],
              Json::parse(R"({"HTTPBearer":{"type":"http","scheme":"bearer"}})"));

    // These records are checked by name, including ones reached only through other records, such
    // as the resource figures inside ConfigStatusResponse.
    for (const char* name : {"AuthRequest", "AuthResponse", "ConfigStatusResponse", "SystemResourcesStatus",
                             "MemoryResourceStatus", "CpuResourceStatus", "DiskResourceStatus", "ErrorResponse",
                             "HTTPValidationError", "ValidationError"}) {
        EXPECT_TRUE(schemas.contains(name)) << name;
    }
    // Starts at the root with an empty location, so $refs anywhere in the document are checked,
    // not only those in paths.
    expect_refs_resolve(doc, schemas, "");

    // Field descriptions and the envelope's defaults reach the description.
    const Json& auth = schemas["AuthResponse"];
    // Record descriptions and field descriptions are copied into the schema.
    EXPECT_EQ(auth["description"], "Authentication response model");
    // "success" is not required because it has a default: true for AuthResponse and false for
    // ErrorResponse, as checked next.
    EXPECT_EQ(auth["required"], Json::parse(R"(["message","valid","auth_enabled"])"));
    EXPECT_EQ(auth["properties"]["success"]["default"], true);
    EXPECT_EQ(auth["properties"]["valid"]["description"], "Whether the API key is valid");
    const Json& error = schemas["ErrorResponse"];
    EXPECT_EQ(error["properties"]["success"]["default"], false);
    EXPECT_EQ(error["properties"]["error_code"]["description"], "Error code for programmatic handling");
    EXPECT_EQ(schemas["ConfigStatusResponse"]["properties"]["config_path"]["description"],
              "Path to Tarnwick config file");
}

}  // namespace
}  // namespace tc
