#include "http/application.hpp"

#include <boost/core/demangle.hpp>
#include <typeinfo>

#include "http/query_records.hpp"
#include "utils/logging.hpp"

namespace tc::http {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("http");
    return instance;
}

// A body that is not JSON at all is refused before anything looks at the request.
Json decode_body(const Request& request) {
    if (request.body.empty()) return Json();  // absent: the record reports it as missing
    try {
        return json_io::parse(request.body);
    } catch (const json_io::JsonParseError& e) {
        throw ValidationError({{"json_invalid", Json::array({"body"}), "JSON decode error", Json::object(),
                                Json{{"error", e.what()}}}});
    }
}

// Query and body are both checked, and every failure of both is reported at once.
void validate_inputs(const RouteSpec& spec, const Json& body, Request& request) {
    std::vector<ValidationIssue> issues;
    if (spec.query != nullptr) {
        try {
            request.query_record = validate_query(*spec.query, request.query);
        } catch (const ValidationError& error) {
            issues = error.issues();
        }
    }
    if (spec.request != nullptr) {
        if (body.is_null() && request.body.empty()) {
            issues.push_back({"missing", Json::array({"body"}), "Field required", nullptr, nullptr});
        } else {
            try {
                request.record = spec.request->validate(body);
            } catch (const ValidationError& error) {
                issues.insert(issues.end(), error.issues().begin(), error.issues().end());
            }
        }
    }
    if (!issues.empty()) throw ValidationError(std::move(issues));
}

}  // namespace

Response error_response(const HttpError& error) {
    Response response = Response::json(Json{{"detail", error.detail}}, error.status);
    for (const auto& [name, value] : error.headers.fields()) response.headers.set(name, value);
    return response;
}

void Application::add_group(const RouteGroup& group, const Guard& guard) { router_.add_group(group, guard); }

Execution Application::execution_for(const Request& request) const {
    RouteMatch match = router_.match(request.method, request.path);
    return match.route != nullptr ? match.route->spec.execution : Execution::event_loop;
}

std::size_t Application::body_limit_for(std::string_view method, std::string_view path) const {
    RouteMatch match = router_.match(method, path);
    return match.route != nullptr ? match.route->spec.max_body_bytes : std::size_t{1} << 20;
}

bool Application::is_preflight(const Request& request) const {
    return cors_.enabled && request.method == "OPTIONS" && request.headers.contains("Origin") &&
           request.headers.contains("Access-Control-Request-Method");
}

Response Application::preflight(const Request& request) const {
    Response response = Response::text("OK");
    response.headers.set("Access-Control-Allow-Origin", request.headers.get("Origin"));
    response.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (const std::string* asked = request.headers.find("Access-Control-Request-Headers")) {
        response.headers.set("Access-Control-Allow-Headers", *asked);
    }
    response.headers.set("Access-Control-Allow-Credentials", "true");
    response.headers.set("Access-Control-Max-Age", "600");
    response.headers.set("Vary", "Origin");
    return response;
}

void Application::decorate_cross_origin(const Request& request, Response& response) const {
    const std::string* origin = request.headers.find("Origin");
    if (!cors_.enabled || origin == nullptr) return;
    // Any origin is allowed with credentials, so the origin is echoed rather than "*".
    response.headers.set("Access-Control-Allow-Origin", *origin);
    response.headers.set("Access-Control-Allow-Credentials", "true");
    if (!cors_.expose_headers.empty()) {
        std::string joined;
        for (const auto& h : cors_.expose_headers) joined += (joined.empty() ? "" : ", ") + h;
        response.headers.set("Access-Control-Expose-Headers", joined);
    }
    response.headers.set("Vary", "Origin");
}

Response Application::route(Request& request) const {
    RouteMatch match = router_.match(request.method, request.path);
    if (match.route == nullptr) {
        if (match.path_only != nullptr) {
            Headers allow;
            allow.set("Allow", match.path_only->spec.method);
            throw HttpError(405, "Method Not Allowed", std::move(allow));
        }
        throw HttpError(404, "Not Found");
    }
    const Route& route = *match.route;
    request.path_params = std::move(match.params);

    Json body;
    if (route.spec.request != nullptr) body = decode_body(request);
    if (route.guard) route.guard(request);
    validate_inputs(route.spec, body, request);

    HandlerResult result = route.spec.handler(request);
    if (auto* response = std::get_if<Response>(&result)) return std::move(*response);
    const Json& value = std::get<Json>(result);
    return Response::json(route.spec.response != nullptr ? route.spec.response->serialize(value) : value);
}

Response Application::handle(Request& request) const noexcept {
    try {
        for (const auto& gate : gates_) {
            if (auto refusal = gate(request)) return std::move(*refusal);
        }
        if (is_preflight(request)) return preflight(request);
        Response response;
        try {
            response = route(request);
        } catch (const HttpError& error) {
            response = error_response(error);
        } catch (const ValidationError& error) {
            response = Response::json(Json{{"detail", error.detail()}}, 422);
        }
        decorate_cross_origin(request, response);
        return response;
    } catch (const std::exception& e) {
        logger()->error("Unhandled error in {} {}: {}: {}", request.method, request.path,
                        boost::core::demangle(typeid(e).name()), e.what());
    } catch (...) {
        logger()->error("Unhandled non-standard error in {} {}", request.method, request.path);
    }
    return Response::text("Internal Server Error", 500);
}

}  // namespace tc::http
