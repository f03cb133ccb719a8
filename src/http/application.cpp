/*
 * Carries a request through a header phase and a body phase and turns every failure into an
 * answer. admit() runs decide() on the header alone: gates in order, preflight, route match, the
 * size limit, and for streamed or WebSocket requests the guard and the query. respond() then
 * decodes and validates a buffered body (on the loop, the pool or the bulk lane, by size and
 * credential), runs the handler and shapes its result. Exceptions from either phase go to
 * answer_failure(), which builds the 4xx, translated or 500 answer, so admit(), handle() and
 * respond_inline() never throw.
 */
#include "http/application.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <stdexcept>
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
    // A body consisting of the text null also parses to a null Json. validate_inputs() tells it
    // apart from an absent body by request.body, so it is validated rather than reported missing.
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
            // query_record is set only when the query passes. Its issues start the list, and body
            // issues are appended after them.
            request.query_record = validate_query(*spec.query, request.query);
        } catch (const ValidationError& error) {
            issues = error.issues();
        }
    }
    // For a streamed route, the admission call with an empty Json checks only the query.
    if (spec.request != nullptr && spec.body == BodyMode::buffered) {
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

// The bulk lane's thread yields the processor to the loop and the pool. Once per thread:
// an unprivileged thread cannot raise its priority back, and needs not.
void lower_thread_priority() {
    thread_local bool lowered = false;
    if (lowered) return;
    // The flag is set before the call, so a thread whose call fails does not try again.
    lowered = true;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

Response error_response(const HttpError& error) {
    Response response = Response::json(Json{{"detail", error.detail}}, error.status);
    // The error's own headers are carried over, such as the Allow header of a 405.
    for (const auto& [name, value] : error.headers.fields()) response.headers.set(name, value);
    return response;
}

void Application::add_group(const RouteGroup& group, const Guard& guard) { router_.add_group(group, guard); }

bool Application::is_preflight(const Request& request) const {
    // An OPTIONS request lacking either header is not a preflight and goes on to routing like any
    // other.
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
    // Browsers may reuse this preflight answer for 600 seconds.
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
        // Names are joined with ", ", so {"X-A", "X-B"} becomes "X-A, X-B".
        for (const auto& h : cors_.expose_headers) joined += (joined.empty() ? "" : ", ") + h;
        response.headers.set("Access-Control-Expose-Headers", joined);
    }
    response.headers.set("Vary", "Origin");
}

Admission Application::decide(Request& request) const {
    Admission admission;
    // Gates run in the order added, and the first refusal ends the request. This happens before
    // preflight, so a refused request gets the gate's answer even to a preflight.
    for (const auto& gate : gates_) {
        if (auto refusal = gate(request)) {
            admission.answer = std::move(*refusal);
            return admission;
        }
    }
    if (is_preflight(request)) {
        admission.answer = preflight(request);
        return admission;
    }
    RouteMatch match = router_.match(request.method, request.path, request.websocket_upgrade);
    if (match.route == nullptr) {
        // The path matched but the method did not. The answer is 405, with the matched route's
        // method in Allow.
        if (match.path_only != nullptr) {
            Headers allow;
            allow.set("Allow", match.path_only->spec.method);
            throw HttpError(405, "Method Not Allowed", std::move(allow));
        }
        throw HttpError(404, "Not Found");
    }
    const Route& route = *match.route;
    request.path_params = std::move(match.params);
    // Without a buffered body there is nothing to wait for: an unauthenticated upload is
    // refused before any of it is read, and before its size is judged.
    const bool checked_now = route.spec.body == BodyMode::streamed || request.websocket_upgrade;
    // The guard throws to refuse, and admit() answers that exception. Passing the guard marks the
    // request authenticated.
    if (checked_now && route.guard) {
        route.guard(request);
        admission.authenticated = true;
    } else if (route.guard && authenticator_) {
        // Only a look at the credential: the guard's answer keeps its place after the body.
        admission.authenticated = authenticator_(request);
    }
    // Only a declared Content-Length is compared. With a limit of 1024, a header of 1025 is
    // refused and one of 1024 passes.
    if (request.content_length && *request.content_length > route.spec.max_body_bytes) {
        throw HttpError(413, "Request body too large");
    }
    if (checked_now) validate_inputs(route.spec, Json(), request);
    admission.route = &route;
    return admission;
}

Admission Application::admit(Request& request) const noexcept {
    try {
        return decide(request);
    } catch (...) {
        Admission admission;
        admission.answer = answer_failure(request, std::current_exception());
        return admission;
    }
}

void Application::check_inputs(Request& request, const Route& route) const {
    if (route.spec.body != BodyMode::buffered || request.websocket_upgrade) return;  // checked at admission
    Json body;
    // The body is decoded before the guard runs, so a non-JSON body gets 422 even from a caller
    // the guard would refuse. A route without a request schema leaves the body null and undecoded.
    if (route.spec.request != nullptr) body = decode_body(request);
    if (route.guard) route.guard(request);
    validate_inputs(route.spec, body, request);
}

void Application::set_event_loop(async::EventLoop& loop) {
    loop_ = &loop;
    // The bulk lane is bound to this loop; a second call replaces it.
    bulk_lane_ = std::make_unique<async::SerialLane>(loop, "bulk bodies");
}

bool Application::decodes_off_loop(const Request& request, const Route& route) const {
    // The body must be strictly larger than OFF_LOOP_BODY_BYTES: 16384 bytes are decoded on the
    // loop, while 16385 go off it.
    return loop_ != nullptr && route.spec.body == BodyMode::buffered && !request.websocket_upgrade &&
           route.spec.request != nullptr && request.body.size() > OFF_LOOP_BODY_BYTES;
}

async::Task<std::optional<Response>> Application::check_inputs_off_loop(Request& request, const Route& route) const {
    Json body;
    std::optional<Response> refusal;
    auto decode = [&] {
        try {
            body = decode_body(request);
        } catch (...) {
            refusal = answer_failure(request, std::current_exception());
        }
    };
    // The operator's bodies go to the pool; anybody else's wait their turn on the bulk lane.
    const bool operator_body = authenticator_ && authenticator_(request);
    if (operator_body) {
        co_await loop_->run_blocking(decode);
    } else {
        auto decode_gently = [&] {
            lower_thread_priority();
            decode();
        };
        co_await bulk_lane_->run(decode_gently);
    }
    // A decode failure is answered before the guard runs, keeping check_inputs()'s order: not JSON
    // first, then the guard, then the fields.
    if (refusal) co_return refusal;
    try {
        if (route.guard) route.guard(request);
    } catch (...) {
        refusal = answer_failure(request, std::current_exception());
    }
    // Even when the guard refused: a large document takes its time to free as well.
    auto validate = [&] {
        // Moving the document into the lambda's local means it is freed on the thread running the
        // lambda when the lambda returns.
        const Json held = std::move(body);
        if (refusal) return;
        try {
            validate_inputs(route.spec, held, request);
        } catch (...) {
            refusal = answer_failure(request, std::current_exception());  // its detail may be large too
        }
    };
    if (operator_body) {
        co_await loop_->run_blocking(validate);
    } else {
        co_await bulk_lane_->run(validate);
    }
    co_return refusal;
}

async::Task<HandlerResult> Application::run_handler(const Route& route, Request& request) const {
    // An asynchronous handler is awaited directly. A worker handler goes to the pool only when a
    // loop is set; otherwise it runs inline like an event-loop handler.
    if (route.spec.async_handler) co_return co_await route.spec.async_handler(request);
    if (route.spec.execution == Execution::worker && loop_ != nullptr) {
        auto job = [&route, &request] { return route.spec.handler(request); };
        co_return co_await loop_->run_blocking(job);
    }
    co_return route.spec.handler(request);
}

Response Application::shape(const Route& route, HandlerResult result) const {
    if (auto* response = std::get_if<Response>(&result)) return std::move(*response);
    const Json& value = std::get<Json>(result);
    // A handler's Response passes through untouched; a Json result goes through the route's
    // response schema when there is one.
    return Response::json(route.spec.response != nullptr ? route.spec.response->serialize(value) : value);
}

Response Application::answer_failure(const Request& request, std::exception_ptr failure) const noexcept {
    try {
        // Because of the nesting, the outer handlers also catch a failure thrown while one of the
        // inner answers is being built.
        try {
            std::rethrow_exception(failure);
        } catch (const HttpError& error) {
            Response response = error_response(error);
            decorate_cross_origin(request, response);
            return response;
        } catch (const ValidationError& error) {
            Response response = Response::json(Json{{"detail", error.detail()}}, 422);
            decorate_cross_origin(request, response);
            return response;
        } catch (const ConnectionLost&) {
            // Nobody is left to read an answer; the listener sends none.
            return Response::text("Connection lost", 499);
        }
    } catch (const std::exception& e) {
        // Translators are asked in the order added, and the first to return an error decides the
        // answer.
        for (const ErrorTranslator& translate : translators_) {
            if (std::optional<HttpError> error = translate(e)) {
                Response response = error_response(*error);
                decorate_cross_origin(request, response);
                return response;
            }
        }
        logger()->error("Unhandled error in {} {}: {}: {}", request.method, request.path,
                        boost::core::demangle(typeid(e).name()), e.what());
    } catch (...) {
        logger()->error("Unhandled non-standard error in {} {}", request.method, request.path);
    }
    // This 500, like the 499 above, carries no cross-origin headers.
    return Response::text("Internal Server Error", 500);
}

async::Task<Response> Application::respond(Request& request, const Route& route) const {
    const bool checked_off_loop = decodes_off_loop(request, route);
    // A refusal from the off-loop checks is already a full answer and skips the handler.
    if (checked_off_loop) {
        std::optional<Response> refusal = co_await check_inputs_off_loop(request, route);
        if (refusal) co_return std::move(*refusal);
    }
    std::exception_ptr failure;
    Response response;
    try {
        if (!checked_off_loop) check_inputs(request, route);
        HandlerResult result = co_await run_handler(route, request);
        response = shape(route, std::move(result));
        decorate_cross_origin(request, response);
    } catch (...) {
        // Failures of input checking, the handler, shaping and decoration all end here and get the
        // same treatment as admission failures.
        failure = std::current_exception();
    }
    if (failure) co_return answer_failure(request, failure);
    co_return response;
}

async::Task<Response> Application::handle_async(Request& request) const {
    Admission admission = admit(request);
    // A refused or preflight request is answered without the body phase.
    if (admission.answer) co_return std::move(*admission.answer);
    co_return co_await respond(request, *admission.route);
}

Response Application::handle(Request& request) const noexcept {
    Admission admission = admit(request);
    if (admission.answer) return std::move(*admission.answer);
    return respond_inline(request, *admission.route);
}

Response Application::respond_inline(Request& request, const Route& route) const noexcept {
    try {
        // The logic_error goes through answer_failure() like any other failure.
        if (route.spec.async_handler) throw std::logic_error("an asynchronous route needs handle_async");
        check_inputs(request, route);
        // The handler runs on the calling thread, whatever the route's execution setting.
        Response response = shape(route, route.spec.handler(request));
        decorate_cross_origin(request, response);
        return response;
    } catch (...) {
        return answer_failure(request, std::current_exception());
    }
}

}  // namespace tc::http
