/*
 * Answers four POST endpoints that query, locate, set and roll back values in the configuration
 * held by the context's store, each addressed by a JSONPath expression. Query, locate and set
 * first pass the expression through expression_of, so a blank one is refused with 400 before the
 * store sees it. Query builds its body by hand so that matched values are written straight from
 * the configuration. Set and rollback are coroutines awaiting the store and echo its config path.
 * Every handler captures the context by reference, so the context must outlive the route group.
 */
#include "routers/manual_json.hpp"

#include "schemas/manual_json.hpp"
#include "services/config_manager/config_manager.hpp"
#include "utils/json_io.hpp"
#include "utils/text.hpp"

namespace tc::routers {

namespace {

// The expression as sent; one of only blanks is refused.
const std::string& expression_of(const http::Request& request) {
    // Returns a reference into the request record, valid while the request is. The blank test
    // trims only for checking, and the expression is returned as sent.
    const std::string& expression = request.record["jsonpath"].get_ref<const std::string&>();
    if (trim_whitespace_view(expression).empty()) throw http::HttpError(400, "JSONPath expression cannot be empty");
    return expression;
}

// The answer of a query. It is written here, on the blocking pool, rather than by the event
// loop, since it may be large: the record gives the members with the results left empty, and
// the matched values are written in their place straight from the configuration, never copied.
http::Response query_answer(const RouterContext& state, const std::string& expression, const JsonPathMatches& matches) {
    // The head carries an empty "results" so the schema shapes every member; the matches are
    // spliced in below.
    const Json head{{"message", matches.found() ? "Query found matches" : "Query did not find matches"},
                    {"jsonpath", expression},
                    {"results", Json::array()},
                    {"found", matches.found()},
                    {"config_path", state.store->tarnwick_config_path()}};
    const Json shaped = schemas::JsonPathGetResponse().serialize(head);
    std::string body = "{";
    for (const auto& [name, member] : shaped.items()) {
        // The body starts as "{", so a comma goes before every member after the first.
        if (body.size() > 1) body += ',';
        body += json_io::dump(Json(name), -1);
        body += ':';
        // Every member except "results" is dumped from the shaped record. "results" gets the
        // matches written one by one.
        if (name != "results") {
            body += json_io::dump(member, -1);
            continue;
        }
        body += '[';
        for (std::size_t i = 0; i < matches.values.size(); ++i) {
            if (i > 0) body += ',';
            // Each match is dereferenced in place, so its value is written without an intermediate
            // copy in this function.
            body += json_io::dump(*matches.values[i], -1);
        }
        body += ']';
    }
    body += '}';
    return http::Response::text(std::move(body), 200, "application/json");
}

http::HandlerResult jsonpath_get(const RouterContext& state, const http::Request& request) {
    const std::string& expression = expression_of(request);
    // Runs synchronously. The store's match search and the body building both happen in this call.
    return query_answer(state, expression, state.store->jsonpath_get(expression));
}

http::HandlerResult jsonpath_locate(const RouterContext& state, const http::Request& request) {
    const std::string& expression = expression_of(request);
    JsonPathLocation location = state.store->jsonpath_locate(expression);
    const Json answer{{"message", location.valid ? "Expression is valid" : "Invalid JSONPath expression"},
                      {"valid", location.valid},
                      {"error", location.error ? Json(*location.error) : Json(nullptr)},
                      {"position", location.position ? Json(*location.position) : Json(nullptr)},
                      {"paths", std::move(location.paths)},
                      {"truncated", location.truncated}};
    // Up to 16 MiB of paths: shaped and written here, on the blocking pool, not by the event loop.
    return http::Response::json(schemas::JsonPathLocateResponse().serialize(answer));
}

async::Task<http::HandlerResult> jsonpath_set(RouterContext& state, http::Request& request) {
    const std::string& expression = expression_of(request);
    const Json& value = request.record["value"];
    // `create_path` must be a boolean; any other JSON type makes get<bool> throw.
    const bool create_path = request.record["create_path"].get<bool>();
    JsonPathWrite written = co_await state.store->set_at_jsonpath(expression, value, create_path);
    // Any unsuccessful write answers 500. The store's own reason is not passed on.
    if (!written.success) throw http::HttpError(500, "Failed to set value at JSONPath");
    co_return Json{{"message", "Value set successfully"},
                   {"jsonpath", expression},
                   {"previous_value", std::move(written.previous_value)},
                   {"new_value", value},
                   {"backup_created", written.backup_reference.has_value()},
                   {"config_path", state.store->tarnwick_config_path()}};
}

async::Task<http::HandlerResult> jsonpath_rollback(RouterContext& state) {
    const RollbackOutcome outcome = co_await state.store->roll_back();
    // The store's error text is added to the 500 message when there is one.
    if (!outcome.success) {
        throw http::HttpError(500, outcome.error ? "Failed to rollback: " + *outcome.error
                                                 : std::string("Failed to rollback configuration"));
    }
    co_return Json{{"message", "Configuration rolled back to previous git backup commit"},
                   {"backup_path", outcome.backup_reference ? Json(*outcome.backup_reference) : Json(nullptr)},
                   {"config_path", state.store->tarnwick_config_path()},
                   {"restored_from_backup", true}};
}

}  // namespace

http::RouteGroup manual_json_routes(RouterContext& state) {
    using namespace schemas;
    // Set and rollback register async handlers; get and locate register plain handlers. Each
    // lambda captures the context by reference.
    return {"manual_json", "/api/manual-json-operation", "manual_json",
            {
                // A query walks the snapshot within the expression's work limit, on the blocking pool.
                {.method = "POST",
                 .path = "/get",
                 .operation = "jsonpath_get",
                 .summary = "Jsonpath Get",
                 .request = &JsonPathGetRequest(),
                 .response = &JsonPathGetResponse(),
                 .errors = {400, 401, 413},
                 .handler = [&state](http::Request& r) { return jsonpath_get(state, r); }},
                // Checks an expression and lists where it matches; on the blocking pool like a query.
                {.method = "POST",
                 .path = "/locate",
                 .operation = "jsonpath_locate",
                 .summary = "Jsonpath Locate",
                 .request = &JsonPathLocateRequest(),
                 .response = &JsonPathLocateResponse(),
                 .errors = {400, 401, 413},
                 .handler = [&state](http::Request& r) { return jsonpath_locate(state, r); }},
                {.method = "POST",
                 .path = "/set",
                 .operation = "jsonpath_set",
                 .summary = "Jsonpath Set",
                 .request = &JsonPathSetRequest(),
                 .response = &JsonPathSetResponse(),
                 .errors = {400, 401, 404, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return jsonpath_set(state, r); }},
                {.method = "POST",
                 .path = "/rollback",
                 .operation = "jsonpath_rollback",
                 .summary = "Jsonpath Rollback",
                 .request = &JsonPathRollbackRequest(),
                 .response = &JsonPathRollbackResponse(),
                 .errors = {401, 500},
                 .async_handler = [&state](http::Request&) { return jsonpath_rollback(state); }},
            }};
}

}  // namespace tc::routers
