#include "routers/terminal.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "async/event.hpp"
#include "async/event_loop.hpp"
#include "http/access/failure_limit.hpp"
#include "http/streams.hpp"
#include "schemas/terminal.hpp"
#include "services/terminal/output_decoder.hpp"
#include "services/terminal/terminal_manager.hpp"
#include "services/terminal/wakeup.hpp"
#include "utils/hashing.hpp"
#include "utils/json_io.hpp"
#include "utils/log_throttle.hpp"
#include "utils/logging.hpp"

namespace tc::routers {

namespace {

using terminal::terminal_manager;
using terminal::TerminalSession;
using terminal::Wakeup;
using Duration = std::chrono::steady_clock::duration;

// The idle watchdog looks this often whether the connection has gone quiet.
constexpr std::chrono::seconds IDLE_CHECK_PERIOD{10};

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("terminal");
    return instance;
}

std::optional<std::string>& stored_token() {
    static std::optional<std::string> token;
    return token;
}

// Seconds on the monotonic clock.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string message_text(const Json& message) { return json_io::dump(message, -1); }

std::string connected_message() {
    return message_text(Json{{"type", "connected"}, {"message", "Terminal session started"}});
}

std::string data_message(const std::string& content) { return message_text(Json{{"type", "data"}, {"content", content}}); }

std::string exit_message() { return message_text(Json{{"type", "exit"}, {"code", 0}}); }

std::string idle_exit_message(const std::string& reason) {
    return message_text(Json{{"type", "exit"}, {"reason", "idle_timeout"}, {"message", reason}});
}

// A failure that ends the receive loop (a binary frame, a message that is not an object).
class FrameRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One accepted connection and the tasks that serve it. The handler's frame owns it and
// waits for every task before it returns.
struct TerminalConnection {
    TerminalConnection(async::EventLoop& event_loop, http::WebSocket& web_socket)
        : loop(event_loop),
          socket(web_socket),
          frame_arrived(event_loop),
          frame_taken(event_loop),
          reader_done(event_loop),
          output_done(event_loop),
          watchdog_wake(event_loop),
          watchdog_done(event_loop) {}

    async::EventLoop& loop;
    http::WebSocket& socket;
    std::string session_id;
    int cols = 80;
    int rows = 24;
    int timeout = 300;
    std::shared_ptr<TerminalSession> session;
    double last_activity = 0;  // the last frame received or output sent
    std::string idle_timeout_reason;
    // Per-message debug lines: at most one a second each.
    LogThrottle output_lines;
    LogThrottle input_lines;

    // Frames come in through a reader task, one at a time: the receive loop can then wait
    // for the next one with a time limit. Nothing in the inbox stands for the closed connection.
    std::deque<std::optional<http::WebSocketMessage>> inbox;
    Wakeup frame_arrived;
    Wakeup frame_taken;
    bool discard_frames = false;  // the receive loop has ended: read on until the close
    async::Event reader_done;

    bool output_cancelled = false;
    async::Event output_done;

    bool watchdog_cancelled = false;
    Wakeup watchdog_wake;
    async::Event watchdog_done;
};

async::Task<void> read_frames(TerminalConnection& c) {
    for (;;) {
        std::optional<http::WebSocketMessage> message;
        try {
            message = co_await c.socket.receive();
        } catch (const std::exception&) {
            message.reset();  // nothing more can be read
        }
        const bool closed = !message.has_value();
        if (!c.discard_frames) {
            c.inbox.push_back(std::move(message));
            c.frame_arrived.wake();
        }
        if (closed) co_return;
        while (!c.inbox.empty() && !c.discard_frames) co_await c.frame_taken.wait();
    }
}

// Sends the shell's output as it comes; the queue of the session waits meanwhile, so a
// client that reads slowly slows the shell down instead of filling the server's memory.
async::Task<void> read_output_loop(TerminalConnection& c) {
    logger()->debug("Output reader loop started");
    try {
        const std::optional<Duration> until_output;  // no limit: the session wakes the wait
        while (!c.output_cancelled && c.session->is_alive()) {
            std::optional<std::string> chunk = co_await c.session->read_output(until_output);
            if (c.output_cancelled) co_return;
            if (!chunk) continue;
            const std::optional<std::uint64_t> omitted = c.output_lines.admit();
            const std::size_t chars = omitted ? terminal::count_code_points(*chunk) : 0;
            if (omitted) {
                logger()->debug("Sending output to WebSocket: {} chars{}", chars, LogThrottle::omitted_note(*omitted));
            }
            const std::string message = data_message(*chunk);
            try {
                co_await c.socket.send_text(message);
            } catch (const std::exception& e) {
                logger()->error("Failed to send output: {}", e.what());
                break;
            }
            if (c.output_cancelled) co_return;
            c.last_activity = now_seconds();
            if (omitted) logger()->debug("Sent output to WebSocket: {} chars", chars);
        }
        if (c.output_cancelled) co_return;
        logger()->debug("Output reader loop ended");
        // At server stop the connection closes with "going away" instead.
        if (!c.session->is_alive() && !terminal_manager.stopping()) {
            const std::string message = exit_message();
            try {
                co_await c.socket.send_text(message);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& e) {
        logger()->debug("Output reader error: {}", e.what());
    }
}

async::Task<void> idle_timeout_checker(TerminalConnection& c) {
    const std::optional<Duration> period = IDLE_CHECK_PERIOD;
    while (!c.watchdog_cancelled) {
        co_await c.watchdog_wake.wait(period);
        if (c.watchdog_cancelled) co_return;
        const double idle = now_seconds() - c.last_activity;
        if (idle < c.timeout) continue;
        if (!c.idle_timeout_reason.empty()) co_return;  // the receive loop has reported it
        c.idle_timeout_reason = fmt::format("Idle timeout ({:.0f}s >= {}s)", idle, c.timeout);
        logger()->info("Terminal {}: {}", c.session_id, c.idle_timeout_reason);
        const std::string message = idle_exit_message(c.idle_timeout_reason);
        try {
            co_await c.socket.send_text(message);
        } catch (const std::exception&) {
        }
        co_return;
    }
}

// Acts on one client frame. Throws FrameRefused for a frame that ends the connection.
void handle_frame(TerminalConnection& c, const http::WebSocketMessage& frame) {
    if (frame.binary) throw FrameRefused("a binary frame is not a terminal message");
    c.last_activity = now_seconds();
    Json message;
    try {
        message = json_io::parse(frame.data);
    } catch (const json_io::JsonParseError&) {
        logger()->warn("Invalid JSON received from WebSocket");
        return;
    }
    if (!message.is_object()) throw FrameRefused(std::string("a terminal message must be a JSON object, not ") +
                                                 message.type_name());
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    if (*type == "input") {
        std::string data;
        if (const auto given = message.find("data"); given != message.end()) {
            if (given->is_string()) {
                data = given->get<std::string>();
            } else if (given->is_structured()) {
                logger()->warn("Input ignored: its data is not text");
                return;
            } else {
                throw FrameRefused(std::string("input data must be text, not ") + given->type_name());
            }
        }
        if (auto omitted = c.input_lines.admit()) {
            logger()->debug("Received input: {} bytes{}", terminal::count_code_points(data),
                            LogThrottle::omitted_note(*omitted));
        }
        c.session->write(data);
    } else if (*type == "resize") {
        const Json cols = message.value("cols", Json(c.cols));
        const Json rows = message.value("rows", Json(c.rows));
        if (!cols.is_number_integer() || !rows.is_number_integer()) {
            logger()->warn("Resize ignored: cols and rows must be whole numbers");
            return;
        }
        const auto as_number = [](const Json& value) {
            return value.is_number_unsigned() && value.get<std::uint64_t>() > 65535 ? 65536LL : value.get<long long>();
        };
        c.session->resize(as_number(cols), as_number(rows));
    }
}

async::Task<void> terminal_websocket(RouterContext& state, http::Request& request, http::WebSocket& socket) {
    const Json& query = request.query_record;
    std::optional<std::string> token;
    if (query.at("token").is_string()) token = query.at("token").get<std::string>();
    // Wrong tokens count against the peer like those of the HTTP routes; past its allowance
    // the peer is refused before its token is compared, so guessing cannot go faster here.
    const bool token_offered = stored_token() && token && !token->empty();
    const bool held_back = token_offered && http::token_failures().blocked(request.peer_address);
    const bool admitted = !held_back && verify_ws_token(token);
    logger()->debug("Auth result: {}", admitted);
    if (!admitted) {
        if (token_offered && !held_back) http::token_failures().fail(request.peer_address);
        logger()->warn(held_back ? "Authentication refused for WebSocket connection: too many failed attempts"
                                 : "Authentication failed for WebSocket connection");
        const std::string_view reason =
            held_back ? "Too many failed authentication attempts: try again later" : "Unauthorized";
        co_await socket.close(http::close_code::policy_violation, reason);
        co_return;
    }

    static std::uint64_t connections = 0;
    TerminalConnection c(*state.loop, socket);
    c.session_id = "ws_" + std::to_string(++connections);
    c.cols = query.at("cols").get<int>();
    c.rows = query.at("rows").get<int>();
    c.timeout = query.at("timeout").get<int>();
    c.last_activity = now_seconds();
    logger()->info("Terminal WebSocket connected: {} (timeout={}s)", c.session_id, c.timeout);

    bool reader_started = false;
    bool output_started = false;
    bool watchdog_started = false;
    auto done_setting = [](async::Event& event) {
        return [&event](std::exception_ptr, std::optional<std::monostate>) { event.set(); };
    };
    try {
        c.session = co_await terminal_manager.create_session(*state.loop, c.session_id, c.cols, c.rows);
        const std::string connected = connected_message();
        co_await socket.send_text(connected);

        c.loop.spawn(read_output_loop(c), done_setting(c.output_done));
        output_started = true;
        c.loop.spawn(idle_timeout_checker(c), done_setting(c.watchdog_done));
        watchdog_started = true;
        c.loop.spawn(read_frames(c), done_setting(c.reader_done));
        reader_started = true;

        const std::optional<Duration> frame_wait = std::chrono::seconds(c.timeout);
        for (;;) {
            if (c.inbox.empty()) {
                const bool arrived = co_await c.frame_arrived.wait(frame_wait);
                if (!arrived && c.inbox.empty()) {
                    c.idle_timeout_reason = fmt::format("No input for {}s", c.timeout);
                    logger()->info("Terminal {}: {}", c.session_id, c.idle_timeout_reason);
                    const std::string message = idle_exit_message(c.idle_timeout_reason);
                    try {
                        co_await socket.send_text(message);
                    } catch (const std::exception&) {
                    }
                    break;
                }
                if (c.inbox.empty()) continue;
            }
            std::optional<http::WebSocketMessage> frame = std::move(c.inbox.front());
            c.inbox.pop_front();
            c.frame_taken.wake();
            if (!frame) break;  // the client has disconnected
            try {
                handle_frame(c, *frame);
            } catch (const std::exception& e) {
                logger()->error("Error handling WebSocket message: {}", e.what());
                break;
            }
        }
    } catch (const std::exception& e) {
        logger()->error("Terminal session error: {}", e.what());
    }

    // Clean-up, in this order: the watchdog, the output task, the session (which ends the
    // shell), then the connection itself.
    if (watchdog_started) {
        c.watchdog_cancelled = true;
        c.watchdog_wake.wake();
        co_await c.watchdog_done.wait();
    }
    if (output_started) {
        c.output_cancelled = true;
        c.session->interrupt_read_output();
        co_await c.output_done.wait();
    }
    co_await terminal_manager.close_session(c.session_id);
    if (!c.idle_timeout_reason.empty()) {
        logger()->info("Terminal {} closed: {}", c.session_id, c.idle_timeout_reason);
    }
    const std::string_view no_reason;
    try {
        co_await socket.close(http::close_code::normal, no_reason);
    } catch (const std::exception&) {
    }
    if (reader_started) {
        // The closing handshake ends the reader's last receive.
        c.discard_frames = true;
        c.inbox.clear();
        c.frame_taken.wake();
        co_await c.reader_done.wait();
    }
}

}  // namespace

void set_bearer_token(const std::optional<std::string>& token) {
    stored_token() = token;
    if (token) {
        logger()->info("Terminal WebSocket token set: connections must present it");
    } else {
        logger()->info("No terminal WebSocket token set: connections are not authenticated");
    }
}

bool verify_ws_token(const std::optional<std::string>& token) {
    const std::optional<std::string>& expected = stored_token();
    if (!expected) return true;
    if (!token || token->empty()) return false;
    return constant_time_equals(*token, *expected);
}

http::RouteGroup terminal_routes(RouterContext& state) {
    return {"terminal", "/api/terminal", "terminal",
            {
                {.method = "GET",
                 .path = "/ws",
                 .operation = "terminal_websocket",
                 .summary = "Terminal Websocket",
                 .query = &schemas::TerminalWebSocketQuery(),
                 .execution = http::Execution::event_loop,
                 .guarded = false,  // the token comes in the query and is checked by the handler
                 .websocket = [&state](http::Request& request, http::WebSocket& socket) {
                     return terminal_websocket(state, request, socket);
                 }},
            }};
}

}  // namespace tc::routers
