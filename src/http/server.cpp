#include "http/server.hpp"

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <list>
#include <stdexcept>

#include "async/asio_context.hpp"
#include "utils/logging.hpp"

namespace tc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("server");
    return instance;
}

// Sockets that Asio opens are inherited by child processes unless marked.
void close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Awaits one of our tasks from an Asio coroutine: the task runs on the same loop and
// hands its result back through the completion handler. The caller passes the task by
// reference: g++ 12 destroys class-type arguments of a call inside a co_await
// expression twice.
template <class T>
auto await_task(async::EventLoop& loop, async::Task<T>& task) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, async::stored_t<T>)>(
        [&loop, &task](auto handler) {
            loop.spawn(std::move(task), [handler = std::move(handler)](std::exception_ptr failure,
                                                                       std::optional<async::stored_t<T>> value) mutable {
                std::move(handler)(failure, value ? std::move(*value) : async::stored_t<T>{});
            });
        },
        asio::use_awaitable);
}

struct Connection {
    beast::tcp_stream* stream = nullptr;
    bool busy = false;
};

Response plain_error(int status, const std::string& detail) {
    return Response::json(Json{{"detail", detail}}, status);
}

}  // namespace

struct Server::Impl {
    Application& app;
    ServerSettings settings;
    async::EventLoop& loop;
    asio::io_context& io;
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    asio::steady_timer grace_timer{io};
    std::list<Connection*> connections;
    std::list<std::unique_ptr<asio::steady_timer>> job_timers;
    bool stopping = false;
    bool loopback = false;

    struct Job {
        std::string name;
        std::chrono::milliseconds pause;
        std::function<async::Task<void>()> work;
    };
    std::vector<Job> jobs;

    Impl(Application& application, ServerSettings s, async::EventLoop& event_loop)
        : app(application), settings(std::move(s)), loop(event_loop), io(async::asio_context(event_loop)) {
        app.set_event_loop(loop);
    }

    void listen() {
        boost::system::error_code ec;
        tcp::resolver resolver(io);
        auto results = resolver.resolve(settings.host, std::to_string(settings.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || results.empty()) {
            throw std::runtime_error("Cannot resolve listening address '" + settings.host + "': " + ec.message());
        }
        tcp::endpoint endpoint = results.begin()->endpoint();
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            throw std::runtime_error("Cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " +
                                     ec.message());
        }
        close_on_exec(acceptor.native_handle());
        loopback = endpoint.address().is_loopback();
    }

    // Error codes come back through redirect_error rather than structured bindings of
    // co_await results, which g++ 12 miscompiles inside loops.
    asio::awaitable<void> accept_loop() {
        while (!stopping) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (stopping || ec == asio::error::operation_aborted) break;
                logger()->warn("Accept failed: {}", ec.message());
                // Out of descriptors or similar: pause rather than spin.
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            close_on_exec(socket.native_handle());
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    // Writes one response. HEAD answers carry the headers of the full answer only.
    asio::awaitable<void> write_response(beast::tcp_stream& stream, std::shared_ptr<const Response> response,
                                         bool head_only, bool keep_alive, unsigned version) {
        stream.expires_after(settings.body_timeout);
        auto fill = [&](auto& message) {
            message.version(version);
            message.result(static_cast<unsigned>(response->status));
            for (const auto& [name, value] : response->headers.fields()) message.insert(name, value);
            message.keep_alive(keep_alive);
        };
        if (response->file && !head_only) {
            auto message = std::make_shared<bhttp::response<bhttp::file_body>>();
            beast::error_code ec;
            message->body().open(response->file->c_str(), beast::file_mode::scan, ec);
            if (ec) {
                // Gone between the handler's check and now.
                response = std::make_shared<const Response>(plain_error(404, "Not Found"));
            } else {
                fill(*message);
                message->prepare_payload();
                co_await bhttp::async_write(stream, *message, asio::use_awaitable);
                co_return;
            }
        }
        if (head_only) {
            auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
            fill(*message);
            std::uint64_t length = response->body.size();
            if (response->file) {
                std::error_code fec;
                length = std::filesystem::file_size(*response->file, fec);
            }
            message->set(bhttp::field::content_length, std::to_string(length));
            auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
            co_await bhttp::async_write_header(stream, *serializer, asio::use_awaitable);
            co_return;
        }
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
        fill(*message);
        message->body() = response->body;
        message->prepare_payload();
        co_await bhttp::async_write(stream, *message, asio::use_awaitable);
    }

    asio::awaitable<void> write_error(beast::tcp_stream& stream, int status, std::string detail, unsigned version) {
        co_await write_response(stream, std::make_shared<const Response>(plain_error(status, detail)), false, false,
                                version);
    }

    static std::shared_ptr<Request> build_request(bhttp::request<bhttp::string_body>& message) {
        auto request = std::make_shared<Request>();
        request->method = std::string(message.method_string());
        request->target = std::string(message.target());
        auto parsed = boost::urls::parse_origin_form(request->target);
        if (!parsed) return nullptr;
        request->path = std::string(parsed->path());
        if (request->path.empty()) request->path = "/";
        request->raw_query = std::string(parsed->encoded_query());
        for (const auto& param : parsed->params()) request->query.emplace_back(param.key, param.value);
        for (const auto& field : message) {
            request->headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request->body = std::move(message.body());
        return request;
    }

    static bool quiet_end(const boost::system::error_code& ec) {
        return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
               ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::bad_descriptor;
    }

    // Reads, handles and answers one request; returns whether the connection stays open.
    // Kept apart from the connection loop, with its state on the heap: g++ 12 mishandles
    // objects with destructors that live across suspension points inside loops.
    asio::awaitable<bool> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer, Connection& connection,
                                    const std::optional<std::string>& peer, bool first) {
        auto parser = std::make_shared<bhttp::request_parser<bhttp::string_body>>();
        parser->header_limit(16 * 1024);
        // The body limit depends on the route, known once the header is in.
        parser->body_limit(boost::none);
        boost::system::error_code ec;
        stream.expires_after(first ? settings.header_timeout : settings.keep_alive_timeout);
        co_await bhttp::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await write_error(stream, 431, "Request header fields too large", 11);
            } else if (!quiet_end(ec)) {
                co_await write_error(stream, 400, "Bad Request", 11);
            }
            co_return false;
        }
        connection.busy = true;
        const unsigned version = parser->get().version();
        const std::string method(parser->get().method_string());
        const std::string target(parser->get().target());
        const std::size_t limit = app.body_limit_for(method, target.substr(0, target.find('?')));
        if (parser->content_length() && *parser->content_length() > limit) {
            co_await write_error(stream, 413, "Request body too large", version);
            co_return false;
        }
        parser->body_limit(limit);
        if (beast::iequals(parser->get()[bhttp::field::expect], "100-continue")) {
            auto proceed = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version);
            co_await bhttp::async_write(stream, *proceed, asio::use_awaitable);
        }
        stream.expires_after(settings.body_timeout);
        co_await bhttp::async_read(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == bhttp::error::body_limit) {
                co_await write_error(stream, 413, "Request body too large", version);
            } else if (!quiet_end(ec)) {
                co_await write_error(stream, 400, "Bad Request", version);
            }
            co_return false;
        }
        const bool wants_keep_alive = parser->get().keep_alive();
        std::shared_ptr<Request> request = build_request(parser->get());
        parser.reset();
        if (!request) {
            co_await write_error(stream, 400, "Bad Request", version);
            co_return false;
        }
        request->peer_address = peer;
        request->listening_on_loopback = loopback;

        // A handler may wait for the store's queue or a child process: no time-out meanwhile.
        stream.expires_never();
        async::Task<Response> handling = app.handle_async(*request);
        auto response = std::make_shared<const Response>(co_await await_task(loop, handling));
        const bool keep_alive = wants_keep_alive && !stopping;
        co_await write_response(stream, response, request->method == "HEAD", keep_alive, version);
        connection.busy = false;
        co_return keep_alive;
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        Connection connection{&stream, false};
        connections.push_back(&connection);
        std::optional<std::string> peer;
        {
            boost::system::error_code ec;
            auto remote = stream.socket().remote_endpoint(ec);
            if (!ec) peer = remote.address().to_string();
        }
        try {
            bool first = true;
            bool open = true;
            while (open && !stopping) {
                open = co_await serve_one(stream, buffer, connection, peer, first);
                first = false;
            }
        } catch (const boost::system::system_error& e) {
            if (!quiet_end(e.code())) logger()->debug("Connection ended: {}", e.code().message());
        } catch (const std::exception& e) {
            logger()->error("Connection failed: {}", e.what());
        }
        connections.remove(&connection);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
    }

    asio::awaitable<void> periodic(Job job, asio::steady_timer& timer) {
        while (!stopping) {
            async::Task<void> run = job.work();
            try {
                co_await await_task(loop, run);
            } catch (const std::exception& e) {
                logger()->error("Job {} failed: {}", job.name, e.what());
            }
            if (stopping) break;
            timer.expires_after(job.pause);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
    }

    void begin_shutdown() {
        if (stopping) return;
        stopping = true;
        logger()->info("Shutting down");
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& timer : job_timers) timer->cancel();
        for (Connection* c : connections) {
            if (!c->busy) c->stream->socket().cancel(ignored);
        }
        // Busy connections finish their request; past the grace period they are cut.
        grace_timer.expires_after(settings.shutdown_grace);
        grace_timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            boost::system::error_code ignore;
            for (Connection* c : connections) c->stream->socket().close(ignore);
        });
    }

    void run() {
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) begin_shutdown();
        });
        asio::co_spawn(io, accept_loop(), asio::detached);
        for (auto& job : jobs) {
            job_timers.push_back(std::make_unique<asio::steady_timer>(io));
            asio::co_spawn(io, periodic(job, *job_timers.back()), asio::detached);
        }
        while (!io.stopped()) {
            io.run_for(std::chrono::milliseconds(200));
            if (stopping && connections.empty()) {
                grace_timer.cancel();
                signals.cancel();
            }
        }
    }
};

Server::Server(Application& app, ServerSettings settings, async::EventLoop& loop)
    : impl_(std::make_unique<Impl>(app, std::move(settings), loop)) {}

Server::~Server() = default;

void Server::listen() { impl_->listen(); }

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

bool Server::listening_on_loopback() const { return impl_->loopback; }

void Server::add_periodic_job(std::string name, std::chrono::milliseconds pause,
                              std::function<async::Task<void>()> job) {
    impl_->jobs.push_back({std::move(name), pause, std::move(job)});
}

void Server::run() { impl_->run(); }

}  // namespace tc::http
