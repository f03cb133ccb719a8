// A server built from the same web framework with routes that exist only for tests and
// benchmarks of the transport: an echo WebSocket, a slow upload consumer, a multipart sink
// writing to disk, downloads, a generated body and a guarded upload. Never part of the
// product.
//
// Environment: APP_PORT (required), TEST_SERVER_TOKEN (bearer token of /guarded routes),
// TEST_SERVER_DIR (where downloads are read and uploads written; HOME), TEST_SERVER_IDLE_SECONDS
// (the idle time-out), TEST_SERVER_HEADER_SECONDS (the header time-out), TEST_SERVER_MAX_CONNECTIONS,
// TEST_SERVER_TLS_CERT and TEST_SERVER_TLS_KEY (TLS only, with these PEM files).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "async/event_loop.hpp"
#include "http/access/bearer_token.hpp"
#include "http/multipart.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace {

namespace fs = std::filesystem;
using tc::Json;
using tc::http::HandlerResult;
using tc::http::Request;
using tc::http::Response;
using tc::http::RouteSpec;

// The handlers share this by reference. It holds the loop used for sleeps and blocking work, and
// the directory for downloads and uploads; main keeps it for the whole run.
struct Context {
    tc::async::EventLoop* loop = nullptr;
    fs::path dir;
};

// Reads an unsigned query parameter, so ?count=5 gives 5. A missing parameter gives fallback, and
// one that std::stoull cannot read becomes a 400 response.
std::size_t number_param(const Request& request, std::string_view name, std::size_t fallback) {
    const std::string* value = request.query_value(name);
    if (value == nullptr) return fallback;
    try {
        return static_cast<std::size_t>(std::stoull(*value));
    } catch (const std::exception&) {
        throw tc::http::HttpError(400, "bad number");
    }
}

// Echoes every message in kind; "close <code>" closes with that code.
tc::async::Task<void> echo(Request&, tc::http::WebSocket& socket) {
    // Runs until receive() yields no message, at which point the coroutine ends.
    while (true) {
        std::optional<tc::http::WebSocketMessage> message = co_await socket.receive();
        if (!message) co_return;
        if (!message->binary && message->data.starts_with("close ")) {
            // The code is whatever follows the six characters of "close ", so "close 4000" closes
            // with 4000.
            const auto code = static_cast<std::uint16_t>(std::stoi(message->data.substr(6)));
            co_await socket.close(code, "asked to");
            co_return;
        }
        if (message->binary) {
            co_await socket.send_binary(message->data);
        } else {
            co_await socket.send_text(message->data);
        }
    }
}

// Sends `count` messages of `size` bytes as fast as the peer takes them, then closes.
tc::async::Task<void> flood(Request& request, tc::http::WebSocket& socket) {
    // Defaults to 1000 messages of 65536 bytes. Each send is awaited, so the pace follows how fast
    // the peer reads.
    const std::size_t count = number_param(request, "count", 1000);
    const std::string payload(number_param(request, "size", 65536), 'w');
    for (std::size_t i = 0; i < count; ++i) co_await socket.send_binary(payload);
    co_await socket.close();
}

// Counts the body, pausing `delay_ms` after each chunk: a consumer slower than the client.
tc::async::Task<HandlerResult> slow_sink(Context& context, Request& request) {
    // delay_ms defaults to 0, and then no sleep happens between chunks.
    const auto pause = std::chrono::milliseconds(number_param(request, "delay_ms", 0));
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    while (true) {
        std::optional<std::string_view> chunk = co_await request.body_stream->read();
        if (!chunk) break;
        bytes += chunk->size();
        ++chunks;
        if (pause.count() > 0) co_await context.loop->sleep(pause);
    }
    co_return Json{{"bytes", bytes}, {"chunks", chunks}};
}

// Writes each file part of a multipart body to TEST_SERVER_DIR/upload-<n>, 1 MiB at a time
// on the pool; with ?inline=1 each piece is written at once on the loop thread (the
// benchmark's figure for the transport alone, without the hand-over to the pool).
tc::async::Task<HandlerResult> multipart_sink(Context& context, Request& request) {
    // Data of a file part gathers in pending until it reaches 1 MiB, then write_pending runs
    // through run_blocking. fd is -1 while no file part is open, so parts without a filename are
    // read but not stored.
    constexpr std::size_t WRITE_SIZE = 1 << 20;
    tc::http::MultipartReader reader(tc::http::multipart_boundary(request.headers.get("Content-Type")));
    const bool inline_writes = number_param(request, "inline", 0) != 0;
    Json files = Json::array();
    int fd = -1;
    std::uint64_t written = 0;
    std::string pending;
    // Loops because write may take only part of the text; an error ends the upload with an
    // exception.
    auto write_all = [&fd](std::string_view rest) {
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) throw std::runtime_error("write failed");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    // Reaches fd through write_all by reference, so it writes to whichever file is open when it
    // runs.
    auto write_pending = [&write_all, &pending] {
        write_all(pending);
        pending.clear();
    };
    while (true) {
        std::optional<std::string_view> chunk = co_await request.body_stream->read();
        if (!chunk) break;
        reader.feed(*chunk);
        while (true) {
            tc::http::MultipartEvent event = reader.next();
            // need_more asks for another chunk. body_end also leaves the inner loop, and reading
            // goes on until the stream ends.
            if (event.kind == tc::http::MultipartEvent::Kind::need_more ||
                event.kind == tc::http::MultipartEvent::Kind::body_end) {
                break;
            }
            if (event.kind == tc::http::MultipartEvent::Kind::part_begin && event.part->filename) {
                // Files are numbered by how many file parts came before: upload-0, upload-1 and so
                // on. O_TRUNC replaces any earlier file of the same name.
                const fs::path target = context.dir / ("upload-" + std::to_string(files.size()));
                fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) throw std::runtime_error("cannot create " + target.string());
                written = 0;
                files.push_back(Json{{"name", event.part->name}, {"filename", *event.part->filename}});
            } else if (event.kind == tc::http::MultipartEvent::Kind::part_data && fd >= 0) {
                written += event.data.size();
                if (inline_writes) {
                    write_all(event.data);
                } else {
                    pending.append(event.data);
                    if (pending.size() >= WRITE_SIZE) co_await context.loop->run_blocking(write_pending);
                }
            } else if (event.kind == tc::http::MultipartEvent::Kind::part_end && fd >= 0) {
                // Flushes what is left before closing. In inline mode pending stays empty, so this
                // writes nothing.
                co_await context.loop->run_blocking(write_pending);
                ::close(fd);
                fd = -1;
                // The part's byte count goes on its entry, which is the last one in files.
                files.back()["bytes"] = written;
            }
        }
    }
    // Closes a file still open if the body ends inside a part; finish() runs after all chunks were
    // fed.
    if (fd >= 0) ::close(fd);
    reader.finish();
    co_return Json{{"files", files}};
}

// `total` bytes of a repeating pattern, produced in pieces of `piece` bytes.
tc::async::Task<void> produce_pattern(tc::http::BodyWriter& out, std::size_t total, std::size_t piece) {
    std::string buffer;
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::min(piece, total - sent);
        buffer.resize(n);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (sent + i) % 26);
        co_await out.write(buffer);
        sent += n;
    }
}

Response generated(const Request& request) {
    const std::size_t total = number_param(request, "bytes", 1 << 20);
    // chunk=0 is raised to 1, because a zero piece would leave sent unchanged and the loop would
    // never end.
    const std::size_t piece = std::max<std::size_t>(1, number_param(request, "chunk", 65536));
    return Response::generated(
        [total, piece](tc::http::BodyWriter& out) { return produce_pattern(out, total, piece); },
        "application/octet-stream");
}

// The baseline for every test route: not guarded and run on the event loop. Callers set the
// handler and any limits.
RouteSpec route(const char* method, const char* path, const char* operation) {
    RouteSpec spec;
    spec.method = method;
    spec.path = path;
    spec.operation = operation;
    spec.guarded = false;
    spec.execution = tc::http::Execution::event_loop;
    return spec;
}

// The handlers capture context by reference, so context must outlive the server.
tc::http::RouteGroup test_routes(Context& context) {
    RouteSpec health = route("GET", "/health", "health");
    health.handler = [](Request&) -> HandlerResult { return Json{{"status", "healthy"}}; };

    RouteSpec echo_socket = route("GET", "/ws/echo", "echo");
    // The echo route sets a message limit of 64 * 1024 bytes; the flood route keeps the default.
    echo_socket.max_message_bytes = 64 * 1024;
    echo_socket.websocket = echo;

    RouteSpec flood_socket = route("GET", "/ws/flood", "flood");
    flood_socket.websocket = flood;

    RouteSpec slow = route("POST", "/upload/slow", "slow_sink");
    slow.body = tc::http::BodyMode::streamed;
    // The body is streamed with no size limit, so uploads of any size reach the handler chunk by
    // chunk.
    slow.max_body_bytes = std::numeric_limits<std::size_t>::max();
    slow.async_handler = [&context](Request& request) { return slow_sink(context, request); };

    // A copy of the slow upload route, so it shares the handler, streaming and size limit; only
    // the path, operation name and guard flag differ.
    RouteSpec guarded = slow;
    guarded.path = "/guarded/upload";
    guarded.operation = "guarded_upload";
    guarded.guarded = true;

    RouteSpec multipart = route("POST", "/upload/multipart", "multipart_sink");
    multipart.body = tc::http::BodyMode::streamed;
    multipart.max_body_bytes = std::numeric_limits<std::size_t>::max();
    multipart.async_handler = [&context](Request& request) { return multipart_sink(context, request); };

    RouteSpec download = route("GET", "/download/{name}", "download");
    download.handler = [&context](Request& request) -> HandlerResult {
        // The name from the path is resolved under the context directory, and no result becomes a
        // 404.
        auto file = tc::http::resolve_static_file(context.dir, request.path_params.at("name"));
        if (!file) throw tc::http::HttpError(404, "Not Found");
        return Response::file_at(*file, "application/octet-stream");
    };

    RouteSpec generate = route("GET", "/generated", "generated");
    generate.handler = [](Request& request) -> HandlerResult { return generated(request); };

    return {"test", "", "", {health, echo_socket, flood_socket, slow, guarded, multipart, download, generate}};
}

// An unset variable gives fallback; a set one must be a number that std::stoull accepts.
std::size_t env_number(const char* name, std::size_t fallback) {
    auto value = tc::env_value(name);
    return value ? static_cast<std::size_t>(std::stoull(*value)) : fallback;
}

}  // namespace

int main() {
    // Ignoring SIGPIPE keeps a write to a closed connection from ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    tc::log::init();
    tc::async::EventLoop loop;
    // Files live in TEST_SERVER_DIR, or else in HOME, or else in the working directory.
    Context context{&loop, fs::path(tc::env_value("TEST_SERVER_DIR").value_or(tc::env_value("HOME").value_or(".")))};

    const std::optional<std::string> token = tc::env_value("TEST_SERVER_TOKEN");
    tc::http::Application app({"Test server", "Transport test routes", "0"});
    // The group is added with a guard built from TEST_SERVER_TOKEN, whether or not that variable
    // is set.
    app.add_group(test_routes(context), tc::http::bearer_token_guard(token));

    tc::http::ServerSettings settings;
    settings.port = static_cast<std::uint16_t>(env_number("APP_PORT", 8000));
    settings.idle_timeout = std::chrono::seconds(env_number("TEST_SERVER_IDLE_SECONDS", 60));
    // Without the variable the setting keeps its own default.
    settings.max_connections = env_number("TEST_SERVER_MAX_CONNECTIONS", settings.max_connections);
    settings.header_timeout = std::chrono::seconds(env_number("TEST_SERVER_HEADER_SECONDS", 30));
    tc::http::Server server(app, settings, loop);
    try {
        const auto certificate = tc::env_value("TEST_SERVER_TLS_CERT");
        const auto key = tc::env_value("TEST_SERVER_TLS_KEY");
        // TLS is used only when both files are named; one alone is ignored.
        if (certificate && key) server.use_tls(std::make_shared<tc::http::TlsCredentials>(tc::http::TlsFiles{*certificate, *key}));
        server.listen();
    } catch (const std::exception& e) {
        tc::log::get("test_server")->error("{}", e.what());
        return 1;
    }
    // Logs the port in use, then run() serves.
    tc::log::get("test_server")->info("Serving on port {}", server.port());
    server.run();
    return 0;
}
