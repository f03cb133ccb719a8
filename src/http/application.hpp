#pragma once
// The request pipeline, outermost first:
//   1. last-resort handler: an escaped failure becomes 500 "Internal Server Error" (logged);
//   2. gates (IP allow-list, local-origin policy): may refuse before anything else runs;
//   3. cross-origin layer: answers preflights, decorates answers;
//   4. HTTP errors and request validation turned into {"detail": ...} answers;
//   5. routing, guard, body validation, handler, response shaping.
//
// It runs in two phases. admit() sees the header only, before any byte of the body is
// read, and decides all that needs no body: gates, preflight, the route (matched once),
// the size limit, and for streamed bodies the guard and the query record. respond() runs
// the rest once a buffered body is in (JSON bodies keep their order: not JSON -> 422,
// then the guard, then the fields).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "async/serial_lane.hpp"
#include "async/task.hpp"
#include "http/message.hpp"
#include "http/route_table.hpp"
#include "http/router.hpp"

namespace tc::http {

struct ApiInfo {
    std::string title;
    std::string description;
    std::string version;
};

// A layer in front of routing: returns a refusal, or nothing to let the request pass.
using Gate = std::function<std::optional<Response>(const Request&)>;

// Whether a request's header carries the credential the guards want: tells the operator's
// requests apart before their body is read, without answering or counting anything.
using Authenticator = std::function<bool(const Request&)>;

// Turns a failure of the application's own kinds into an HTTP error; nothing for others,
// which stay unhandled (a logged 500).
using ErrorTranslator = std::function<std::optional<HttpError>(const std::exception&)>;

struct CorsSettings {
    bool enabled = true;
    std::vector<std::string> expose_headers;
};

// What the header phase decided.
struct Admission {
    const Route* route = nullptr;    // the route that takes the request (none when answered)
    std::optional<Response> answer;  // answered now; the body is never handed to a handler
    // The route is guarded and the header carries the credential (the token travels there),
    // so the body comes from the operator. Known before the body is read, also where the
    // guard's answer waits for it (see set_authenticator). False on open routes and on
    // answered requests.
    bool authenticated = false;
};

class Application {
public:
    explicit Application(ApiInfo info) : info_(std::move(info)) {}

    const ApiInfo& info() const { return info_; }
    void add_gate(Gate gate) { gates_.push_back(std::move(gate)); }
    void set_cors(CorsSettings cors) { cors_ = std::move(cors); }
    void add_error_translator(ErrorTranslator translator) { translators_.push_back(std::move(translator)); }
    void set_authenticator(Authenticator authenticator) { authenticator_ = std::move(authenticator); }
    // Routes are matched in the order groups are added.
    void add_group(const RouteGroup& group, const Guard& guard = {});
    const Router& router() const { return router_; }

    // Where blocking handlers (Execution::worker) run; without a loop they run inline.
    void set_event_loop(async::EventLoop& loop);

    // Header phase, on the event loop. Never throws.
    Admission admit(Request& request) const noexcept;
    // Body phase, for an admission without an answer; a buffered body is in request.body.
    // Awaits asynchronous handlers, sends blocking ones to the pool. Never throws.
    async::Task<Response> respond(Request& request, const Route& route) const;

    // Whether respond_inline() can serve the request: a synchronous handler that runs on the
    // event loop, and no JSON body large enough to be decoded on the pool. The listener then
    // skips the task machinery (most requests, /health among them).
    bool answers_inline(const Route& route, const Request& request) const {
        return runs_on_loop(route) && !decodes_off_loop(request, route);
    }
    // The same before the body is known: a route with a JSON body always takes the task path,
    // where respond() decides by the body's size.
    bool answers_inline(const Route& route) const {
        return runs_on_loop(route) && (loop_ == nullptr || route.spec.request == nullptr);
    }
    Response respond_inline(Request& request, const Route& route) const noexcept;

    // Both phases at once, for a request whose body is already in (tests and tools).
    async::Task<Response> handle_async(Request& request) const;
    // The same for synchronous handlers only, run inline. Never throws.
    Response handle(Request& request) const noexcept;

    // JSON bodies past this size are decoded and validated on the pool: a megabyte of them
    // holds a thread for tens of milliseconds.
    static constexpr std::size_t OFF_LOOP_BODY_BYTES = 16 * 1024;

private:
    bool runs_on_loop(const Route& route) const {
        return !route.spec.async_handler && (route.spec.execution == Execution::event_loop || loop_ == nullptr);
    }
    bool decodes_off_loop(const Request& request, const Route& route) const;
    // The checks of check_inputs() with the decoding and validation on the pool (the guard
    // stays on the loop, between them); the refusal, if any. Never throws.
    async::Task<std::optional<Response>> check_inputs_off_loop(Request& request, const Route& route) const;
    Admission decide(Request& request) const;
    // Decodes a buffered body, runs the guard and validates; throws HttpError or
    // ValidationError to refuse.
    void check_inputs(Request& request, const Route& route) const;
    async::Task<HandlerResult> run_handler(const Route& route, Request& request) const;
    Response shape(const Route& route, HandlerResult result) const;
    // HTTP errors and failed validation become {"detail": ...}; anything else a logged 500.
    Response answer_failure(const Request& request, std::exception_ptr failure) const noexcept;
    bool is_preflight(const Request& request) const;
    Response preflight(const Request& request) const;
    void decorate_cross_origin(const Request& request, Response& response) const;

    ApiInfo info_;
    std::vector<Gate> gates_;
    std::vector<ErrorTranslator> translators_;
    CorsSettings cors_;
    Router router_;
    Authenticator authenticator_;
    async::EventLoop* loop_ = nullptr;
    // Large bodies without the credential are decoded here: one at a time, on a thread of low
    // priority, so that however many clients post them the loop keeps a core.
    std::unique_ptr<async::SerialLane> bulk_lane_;
};

// {"detail": ...} with the error's status and headers.
Response error_response(const HttpError& error);

}  // namespace tc::http
