#pragma once
// The request pipeline, outermost first:
//   1. last-resort handler: an escaped failure becomes 500 "Internal Server Error" (logged);
//   2. gates (IP allow-list, local-origin policy): may refuse before anything else runs;
//   3. cross-origin layer: answers preflights, decorates answers;
//   4. HTTP errors and request validation turned into {"detail": ...} answers;
//   5. routing, guard, body validation, handler, response shaping.
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct CorsSettings {
    bool enabled = true;
    std::vector<std::string> expose_headers;
};

class Application {
public:
    explicit Application(ApiInfo info) : info_(std::move(info)) {}

    const ApiInfo& info() const { return info_; }
    void add_gate(Gate gate) { gates_.push_back(std::move(gate)); }
    void set_cors(CorsSettings cors) { cors_ = std::move(cors); }
    // Routes are matched in the order groups are added.
    void add_group(const RouteGroup& group, const Guard& guard = {});
    const Router& router() const { return router_; }

    // Where the request will be handled; decided on the event loop before handle().
    Execution execution_for(const Request& request) const;
    // The largest body accepted for this request (413 beyond it).
    std::size_t body_limit_for(std::string_view method, std::string_view path) const;

    // Runs the whole pipeline. Never throws.
    Response handle(Request& request) const noexcept;

private:
    Response route(Request& request) const;
    bool is_preflight(const Request& request) const;
    Response preflight(const Request& request) const;
    void decorate_cross_origin(const Request& request, Response& response) const;

    ApiInfo info_;
    std::vector<Gate> gates_;
    CorsSettings cors_;
    Router router_;
};

// {"detail": ...} with the error's status and headers.
Response error_response(const HttpError& error);

}  // namespace tc::http
