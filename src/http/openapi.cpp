/*
 * Builds the OpenAPI 3.1 document from the application's route table and serves it with its
 * interactive page. build_openapi walks every route, turns each one marked for the schema into an
 * operation under its path and lowercased method, and collects every record a schema names into a
 * list that keeps growing while schemas are built; that list then becomes the sorted components
 * section. api_description_routes hands three handlers one shared state, so the document is built
 * once, on first request, and served as cached text afterwards. The two record functions describe
 * the 422 body that validation failures produce.
 */
#include "http/openapi.hpp"

#include <memory>
#include <mutex>

#include "http/query_records.hpp"
#include "http/static_files.hpp"
#include "utils/text.hpp"

namespace tc::http {

const Record& validation_issue_record() {
    // A function-local static, built on the first call and returned by reference afterwards; ctx
    // is marked MayBeAbsent so that an issue without context leaves the key out rather than
    // sending null.
    static const Record record = std::move(Record("ValidationError", "")
            .field("type", Type::string(), "")
            .field("loc", Type::array_of(Type::any()), "")
            .field("msg", Type::string(), "")
            .field("input", Type::any(), "")
            .field("ctx", Type::map_of(Type::any()), "", MayBeAbsent{}));
    return record;
}

const Record& http_validation_error_record() {
    // Its detail field names validation_issue_record, so the first call builds that record too; an
    // absent detail defaults to an empty array.
    static const Record record = std::move(Record("HTTPValidationError", "")
            .field("detail", Type::array_of(Type::record(validation_issue_record())), "", Default{Json::array()}));
    return record;
}

namespace {

// Yields a {"$ref": ...} object and, through type_schema, appends the record to `referenced` the
// first time it is seen.
Json schema_ref(const Record& record, std::vector<const Record*>& referenced) {
    return type_schema(Type::record(record), referenced);
}

Json json_content(Json schema) { return Json{{"application/json", Json{{"schema", std::move(schema)}}}}; }

std::string operation_summary(const RouteSpec& spec) {
    return spec.summary.empty() ? field_title(spec.operation) : spec.summary;
}

// "/api/files/{path:path}" -> "/api/files/{path}", and the parameter names.
std::pair<std::string, std::vector<std::string>> description_path(const std::string& path) {
    // A name without a ':' keeps all of its text, because find gives npos and substr(0, npos)
    // takes the rest: "/items/{id}" gives "/items/{id}" and ["id"].
    std::string out;
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '{') {
            std::size_t close = path.find('}', i);
            std::string inner = path.substr(i + 1, close - i - 1);
            std::string name = inner.substr(0, inner.find(':'));
            names.push_back(name);
            out += "{" + name + "}";
            i = close + 1;
        } else {
            out += path[i++];
        }
    }
    return {out, names};
}

}  // namespace

Json build_openapi(const Application& app, const ApiDescriptionOptions& options) {
    std::vector<const Record*> referenced;
    Json paths = Json::object();
    Json tags = Json::array();
    bool any_guarded = false;

    for (const Route& route : app.router().routes()) {
        const RouteSpec& spec = route.spec;
        // Routes with in_schema false, such as this file's own documentation routes, are left out
        // of the document.
        if (!spec.in_schema) continue;
        auto [path, parameter_names] = description_path(route.full_path);

        Json operation = Json::object();
        if (!route.tag.empty()) {
            operation["tags"] = Json::array({route.tag});
            // Tags are deduplicated by a linear scan, so the top-level list keeps the order in
            // which tags are first met.
            bool known = false;
            for (const auto& t : tags) known = known || t["name"] == route.tag;
            if (!known) tags.push_back(Json{{"name", route.tag}});
        }
        operation["summary"] = operation_summary(spec);
        operation["operationId"] = spec.operation;
        Json parameters = Json::array();
        // Path parameters are always described as required strings, whatever the handler later
        // makes of them; they come before the query parameters.
        for (const auto& name : parameter_names) {
            parameters.push_back(Json{{"name", name},
                                      {"in", "path"},
                                      {"required", true},
                                      {"schema", Json{{"type", "string"}, {"title", field_title(name)}}}});
        }
        if (spec.query != nullptr) {
            for (auto& parameter : query_parameters(*spec.query, referenced)) parameters.push_back(std::move(parameter));
        }
        if (!parameters.empty()) operation["parameters"] = std::move(parameters);
        // A JSON request record takes precedence: a form record is described only when no request
        // record is set.
        if (spec.request != nullptr) {
            operation["requestBody"] =
                Json{{"content", json_content(schema_ref(*spec.request, referenced))}, {"required", true}};
        } else if (spec.form != nullptr) {
            operation["requestBody"] =
                Json{{"content", Json{{"multipart/form-data", Json{{"schema", schema_ref(*spec.form, referenced)}}}}},
                     {"required", true}};
        }
        Json responses = Json::object();
        // The 200 response always carries application/json content; with no response record its
        // schema is an empty object, which allows any value.
        responses["200"] = Json{{"description", spec.response_description},
                                {"content", json_content(spec.response != nullptr
                                                             ? schema_ref(*spec.response, referenced)
                                                             : Json::object())}};
        // Each declared error status gets its reason phrase; a body schema is attached only when
        // the options name an error record.
        for (int status : spec.errors) {
            Json error = Json{{"description", std::string(reason_phrase(status))}};
            if (options.error_record != nullptr) {
                error["content"] = json_content(schema_ref(*options.error_record, referenced));
            }
            responses[std::to_string(status)] = std::move(error);
        }
        // A 422 response is listed whenever anything can fail validation, path parameters
        // included, even for a route with no body or query record.
        if (spec.request != nullptr || spec.form != nullptr || spec.query != nullptr || !parameter_names.empty()) {
            responses["422"] = Json{{"description", "Validation Error"},
                                    {"content", json_content(schema_ref(http_validation_error_record(), referenced))}};
        }
        operation["responses"] = std::move(responses);
        // A guarded route gets a bearer requirement, and securitySchemes is added to components
        // only when at least one route needed it.
        if (route.guard) {
            operation["security"] = Json::array({Json{{"HTTPBearer", Json::array()}}});
            any_guarded = true;
        }
        // Routes on the same path with different methods share one path item, keyed by the
        // lowercased method.
        paths[path][to_lower_ascii(spec.method)] = std::move(operation);
    }

    // Only the side effect is wanted here: each extra record joins `referenced` so its schema is
    // emitted, although no operation points at it.
    for (const Record* record : options.extra_records) schema_ref(*record, referenced);
    // Records referenced by other records are collected while their schemas are built.
    Json schemas = Json::object();
    // An index loop rather than a range-for: record->schema can append newly met records to
    // `referenced`, which would invalidate iterators, and the growing size lets this loop reach
    // those additions too.
    for (std::size_t i = 0; i < referenced.size(); ++i) {
        const Record* record = referenced[i];
        schemas[record->name()] = record->schema(referenced);
    }
    // Sorted by name, as readers of the description expect.
    Json sorted = Json::object();
    // Names are gathered and sorted, then the schemas are copied across in that order.
    std::vector<std::string> names;
    for (const auto& [name, _] : schemas.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) sorted[name] = schemas[name];

    Json components = Json::object();
    components["schemas"] = std::move(sorted);
    if (any_guarded) {
        components["securitySchemes"] = Json{{"HTTPBearer", Json{{"type", "http"}, {"scheme", "bearer"}}}};
    }

    Json document = Json::object();
    document["openapi"] = "3.1.0";
    document["info"] = Json{{"title", app.info().title},
                            {"description", app.info().description},
                            {"version", app.info().version}};
    document["paths"] = std::move(paths);
    document["components"] = std::move(components);
    // An empty tags array is left out of the document.
    if (!tags.empty()) document["tags"] = std::move(tags);
    return document;
}

namespace {

std::string docs_page(const std::string& title) {
    // The page loads its script and style from /docs/, which the assets route serves, and asks the
    // script to fetch /openapi.json.
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + title + R"( - API</title>
<link rel="stylesheet" href="/docs/swagger-ui.css">
</head>
<body>
<div id="swagger-ui"><noscript>The interactive page needs JavaScript; the description itself is at <a href="/openapi.json">/openapi.json</a>.</noscript></div>
<script src="/docs/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  deepLinking: true,
  persistAuthorization: true,
  presets: [SwaggerUIBundle.presets.apis],
  layout: "BaseLayout"
});
</script>
</body>
</html>
)";
}

}  // namespace

RouteGroup api_description_routes(const Application& app, ApiDescriptionOptions options) {
    // The state lives on the heap behind a shared_ptr: the once_flag can be neither copied nor
    // moved, and all three handlers must see the same flag and cached document.
    struct Shared {
        const Application* app;
        ApiDescriptionOptions options;
        std::once_flag once;
        std::string document;
    };
    auto shared = std::make_shared<Shared>();
    // Only a pointer to the application is kept, so it must outlive the returned routes.
    shared->app = &app;
    shared->options = std::move(options);

    auto openapi = [shared](Request&) -> HandlerResult {
        // The first request builds the document and later ones reuse the text; concurrent first
        // requests wait for that one build, and if the build throws, the flag stays unset and the
        // next request tries again.
        std::call_once(shared->once,
                       [&] { shared->document = json_io::dump(build_openapi(*shared->app, shared->options), -1); });
        return Response::text(shared->document, 200, "application/json");
    };
    auto docs = [shared](Request&) -> HandlerResult {
        // The page is rebuilt on every request from the title and is not cached.
        return Response::text(docs_page(shared->app->info().title), 200, "text/html; charset=utf-8");
    };
    auto assets = [shared](Request& request) -> HandlerResult {
        // A path that the resolver refuses gives 404; found files may be cached by clients for an
        // hour.
        auto file = resolve_static_file(shared->options.docs_assets_dir, request.path_params.at("file"));
        if (!file) throw HttpError(404, "Not Found");
        Response response = Response::file_at(*file, content_type_for(*file));
        response.headers.set("Cache-Control", "public, max-age=3600");
        return response;
    };
    auto open_route = [](std::string path, std::string operation, Handler handler) {
        // Every documentation route runs on the event loop, is not guarded and is kept out of the
        // schema, so the document never describes itself.
        return RouteSpec{.method = "GET",
                         .path = std::move(path),
                         .operation = std::move(operation),
                         .handler = std::move(handler),
                         .execution = Execution::event_loop,
                         .guarded = false,
                         .in_schema = false};
    };
    return {"api_description", "", "",
            {
                open_route("/openapi.json", "openapi", openapi),
                open_route("/docs", "docs", docs),
                open_route("/docs/{file:path}", "docs_assets", assets),
            }};
}

}  // namespace tc::http
