#include "routers/terminal.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async/event.hpp"
#include "async/event_loop.hpp"
#include "http/access/failure_limit.hpp"
#include "http/streams.hpp"
#include "routers/terminal_messages.hpp"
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

using terminal::KeptShell;
using terminal::terminal_manager;
using terminal::TerminalSession;
using terminal::Wakeup;
using Duration = std::chrono::steady_clock::duration;

// The idle watchdog looks this often whether the connection has gone quiet.
constexpr int IDLE_CHECK_SECONDS = 10;
// Close codes of kept shells: an attach with an id that no kept shell has, and the
// connection whose shell another connection has taken back.
constexpr std::uint16_t CLOSE_UNKNOWN_SHELL = 4404;
constexpr std::uint16_t CLOSE_TAKEN_OVER = 4409;
// Characters per replayed data message, as for live output.
constexpr std::size_t REPLAY_CHUNK_CHARS = terminal::MAX_CHUNK_CHARS;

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

// A kept shell: its id goes to the client that asked for it, in this message only.
std::string kept_connected_message(const std::string& id, bool resumed) {
    Json message{{"type", "connected"}, {"message", resumed ? "Terminal session resumed" : "Terminal session started"},
                 {"session", id}};
    if (resumed) message["resumed"] = true;
    return message_text(message);
}

std::string data_message(const std::string& content) { return message_text(Json{{"type", "data"}, {"content", content}}); }

std::string exit_message(int code = 0) { return message_text(Json{{"type", "exit"}, {"code", code}}); }

std::string idle_exit_message(const std::string& reason) {
    return message_text(Json{{"type", "exit"}, {"reason", "idle_timeout"}, {"message", reason}});
}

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
    std::uint64_t number = 0;
    std::string session_id;
    std::string session_key;  // the session's id in terminal_manager (a kept shell's first connection's)
    std::shared_ptr<KeptShell> kept;
    bool taken_over = false;    // another connection has taken the kept shell back
    bool client_left = false;   // the client closed the connection or it broke
    bool client_ended = false;  // the client asked to end its shell
    std::chrono::milliseconds idle_second{1000};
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
            if (c.output_cancelled) {
                // Stopped while taking it: the connection that takes the shell over sends it.
                if (chunk && c.kept) c.session->unread(std::move(*chunk));
                co_return;
            }
            if (!chunk) continue;
            if (c.kept) c.kept->ring.append(*chunk);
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
            // A kept shell may have ended while no one watched: its status is worth telling,
            // once; after that there is nothing left to take back.
            if (c.kept && c.kept->holder == c.number) terminal_manager.kept().drop(*c.kept);
            const std::string message = exit_message(c.kept ? c.session->exit_status().value_or(0) : 0);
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
    const std::optional<Duration> period = IDLE_CHECK_SECONDS * c.idle_second;
    const double second = std::chrono::duration<double>(c.idle_second).count();
    while (!c.watchdog_cancelled) {
        co_await c.watchdog_wake.wait(period);
        if (c.watchdog_cancelled) co_return;
        const double idle = (now_seconds() - c.last_activity) / second;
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
    const ClientMessage message = decode_client_message(frame.binary, frame.data, c.cols, c.rows);
    c.last_activity = now_seconds();
    switch (message.kind) {
        case ClientMessage::Kind::not_json:
            logger()->warn("Invalid JSON received from WebSocket");
            break;
        case ClientMessage::Kind::input:
            if (auto omitted = c.input_lines.admit()) {
                logger()->debug("Received input: {} bytes{}", terminal::count_code_points(message.data),
                                LogThrottle::omitted_note(*omitted));
            }
            c.session->write(message.data);
            break;
        case ClientMessage::Kind::input_not_text:
            logger()->warn("Input ignored: its data is not text");
            break;
        case ClientMessage::Kind::resize:
            c.session->resize(message.cols, message.rows);
            break;
        case ClientMessage::Kind::resize_not_whole:
            logger()->warn("Resize ignored: cols and rows must be whole numbers");
            break;
        case ClientMessage::Kind::end:
            // Only a kept shell needs asking: any other ends with its connection anyway.
            if (c.kept) c.client_ended = true;
            break;
        case ClientMessage::Kind::ignored:
            break;
    }
}

// What a connection does when another one takes its kept shell back: it stops reading the
// shell's output at once (the newcomer reads from now on) and ends.
std::function<void()> let_go_of(TerminalConnection& c) {
    return [&c] {
        c.taken_over = true;
        c.output_cancelled = true;
        c.session->interrupt_read_output();
        c.frame_arrived.wake();
    };
}

// The output remembered of a kept shell, as data messages of at most REPLAY_CHUNK_CHARS
// characters (cut between characters: the ring holds whole ones).
async::Task<void> send_replay(TerminalConnection& c, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        for (std::size_t chars = 0; end < text.size() && chars < REPLAY_CHUNK_CHARS; ++chars) {
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
        const std::string message = data_message(text.substr(at, end - at));
        co_await c.socket.send_text(message);
        at = end;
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

    // A kept shell is taken back by its id; no shell is started for an id that has none.
    const bool keep = query.at("keep").get<int>() == 1;
    std::shared_ptr<KeptShell> attach_to;
    if (query.at("attach").is_string()) {
        attach_to = terminal_manager.kept().find(query.at("attach").get<std::string>());
        if (!attach_to || terminal_manager.stopping()) {
            logger()->warn("Terminal attach refused: no kept shell has this id (unknown, ended or expired)");
            const std::string_view reason = "Unknown or expired terminal session";
            co_await socket.close(CLOSE_UNKNOWN_SHELL, reason);
            co_return;
        }
    }

    static std::uint64_t connections = 0;
    TerminalConnection c(*state.loop, socket);
    c.number = ++connections;
    c.session_id = "ws_" + std::to_string(c.number);
    c.session_key = c.session_id;
    c.cols = query.at("cols").get<int>();
    c.rows = query.at("rows").get<int>();
    c.timeout = query.at("timeout").get<int>();
    c.idle_second = terminal_manager.kept().settings().idle_second;
    c.last_activity = now_seconds();
    logger()->info("Terminal WebSocket connected: {} (timeout={}s)", c.session_id, c.timeout);

    bool reader_started = false;
    bool output_started = false;
    bool watchdog_started = false;
    auto done_setting = [](async::Event& event) {
        return [&event](std::exception_ptr, std::optional<std::monostate>) { event.set(); };
    };
    try {
        if (attach_to) {
            c.kept = attach_to;
            c.session = attach_to->session;
            c.session_key = attach_to->key;
            terminal_manager.kept().attach(attach_to, c.number, let_go_of(c));
            logger()->info("Terminal {} taken back by {}", c.session_key, c.session_id);
            if (c.session->is_alive()) c.session->resize(c.cols, c.rows);  // this window's size, at once
            // Taken synchronously with the attach: what comes after it is read from the queue.
            const std::string replay = attach_to->ring.contents();
            const std::string connected = kept_connected_message(query.at("attach").get<std::string>(), true);
            co_await socket.send_text(connected);
            co_await send_replay(c, replay);
        } else {
            c.session = co_await terminal_manager.create_session(*state.loop, c.session_key, c.cols, c.rows);
            std::string connected;
            if (keep && c.session->is_alive()) {
                const std::string id =
                    terminal_manager.kept().keep(*state.loop, c.session_key, c.session, c.number, let_go_of(c));
                c.kept = terminal_manager.kept().find(id);
                connected = kept_connected_message(id, false);
            } else {
                connected = connected_message();
            }
            co_await socket.send_text(connected);
        }

        c.loop.spawn(read_output_loop(c), done_setting(c.output_done));
        output_started = true;
        c.loop.spawn(idle_timeout_checker(c), done_setting(c.watchdog_done));
        watchdog_started = true;
        c.loop.spawn(read_frames(c), done_setting(c.reader_done));
        reader_started = true;

        const std::optional<Duration> frame_wait = c.timeout * c.idle_second;
        while (!c.taken_over) {
            if (c.inbox.empty()) {
                const bool arrived = co_await c.frame_arrived.wait(frame_wait);
                if (c.taken_over) break;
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
            if (!frame) {  // the client has disconnected
                c.client_left = true;
                break;
            }
            try {
                handle_frame(c, *frame);
            } catch (const std::exception& e) {
                logger()->error("Error handling WebSocket message: {}", e.what());
                break;
            }
            if (c.client_ended) break;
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
    // A kept shell outlives a connection that merely went away (the client's own end, the
    // idle time-out, a refused frame, the shell's exit or the server's stop end it), and one
    // taken back by another connection is that one's now.
    bool end_session = true;
    if (c.kept) {
        const bool held = c.kept->holder == c.number;
        const bool keep_it = held && c.client_left && !c.client_ended && c.idle_timeout_reason.empty() &&
                             c.session->is_alive() && !terminal_manager.stopping();
        if (keep_it) terminal_manager.kept().detach(c.loop, c.kept);
        if (held && !keep_it) terminal_manager.kept().drop(*c.kept);
        end_session = held && !keep_it;
    }
    if (end_session) co_await terminal_manager.close_session(c.session_key);
    if (!c.idle_timeout_reason.empty()) {
        logger()->info("Terminal {} closed: {}", c.session_id, c.idle_timeout_reason);
    }
    try {
        if (c.taken_over) {
            const std::string_view reason = "Terminal session taken over by another connection";
            co_await socket.close(CLOSE_TAKEN_OVER, reason);
        } else {
            const std::string_view no_reason;
            co_await socket.close(http::close_code::normal, no_reason);
        }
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
