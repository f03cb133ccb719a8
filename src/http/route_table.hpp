#pragma once
// Endpoint groups declare their routes once, as data. The router and the API
// description are both built from these tables.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "async/task.hpp"
#include "http/message.hpp"
#include "http/records.hpp"

namespace tc::http {

// What a handler gives back: a value shaped by the route's response record, or a
// finished response (files, pages, custom statuses).
using HandlerResult = std::variant<Json, Response>;
using Handler = std::function<HandlerResult(Request&)>;
// A handler that waits (for the store's queue, a child, a timer, the provider) without
// holding a thread. Runs on the event loop between its waits.
using AsyncHandler = std::function<async::Task<HandlerResult>(Request&)>;

// A WebSocket endpoint: runs for the life of the connection once the handshake is accepted.
using WebSocketHandler = std::function<async::Task<void>(Request&, WebSocket&)>;

// Runs before the request body's fields are validated; refuses by throwing HttpError.
using Guard = std::function<void(const Request&)>;

// Where a synchronous handler runs (an async handler always starts on the event loop).
enum class Execution {
    worker,      // may block (file trees, /proc): runs on the blocking pool
    event_loop,  // cheap and non-blocking: answered on the event loop
};

// How a request's body reaches the handler.
enum class BodyMode {
    buffered,  // read whole (up to max_body_bytes) before the handler runs: JSON bodies
    streamed,  // handed to the handler in chunks as it asks for them: uploads of any size
};

struct RouteSpec {
    std::string method;  // "GET", "POST", ...
    std::string path;    // relative to the group prefix; "{name}" or "{name:path}" parameters
    std::string operation;  // operation id and handler name, e.g. "validate_auth"
    std::string summary;
    const Record* request = nullptr;   // JSON body record, or none
    const Record* query = nullptr;     // query parameter record, or none
    const Record* response = nullptr;  // 200 body record, or none
    // A multipart/form-data body record, for the description only: a streamed route reads
    // its form itself.
    const Record* form = nullptr;
    std::vector<int> errors;           // declared error statuses (ErrorResponse in the description)
    Handler handler;              // either this one
    AsyncHandler async_handler;   // or this one
    Execution execution = Execution::worker;
    bool guarded = true;    // passes the group's guard first
    bool in_schema = true;  // listed in the API description
    BodyMode body = BodyMode::buffered;
    std::size_t max_body_bytes = 1 << 20;
    std::string response_description = "Successful Response";

    // A WebSocket route (GET handshakes only; left out of the API description): the
    // largest message it accepts, and its handler.
    std::size_t max_message_bytes = 1 << 20;
    WebSocketHandler websocket;

    bool is_websocket() const { return static_cast<bool>(websocket); }
};

struct RouteGroup {
    std::string name;    // e.g. "auth"
    std::string prefix;  // e.g. "/api/auth"
    std::string tag;     // API description tag; empty for none
    std::vector<RouteSpec> routes;
};

}  // namespace tc::http
