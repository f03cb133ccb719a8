// The listener: binding, the accept loop with its connection cap, periodic jobs, and the
// orderly stop.
#include "http/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <stdexcept>

#include "async/asio_context.hpp"
#include "http/transport.hpp"
#include "utils/log_throttle.hpp"
#include "utils/logging.hpp"

namespace tc::http {

using namespace transport;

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

// A descriptor held in reserve: when accept fails for want of descriptors, it is given up
// for a moment so the waiting connection can be taken and closed instead of left in the
// backlog, where the loop would find it again at once.
class SpareDescriptor {
public:
    SpareDescriptor() { open(); }
    ~SpareDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void open() {
        if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    int fd_ = -1;
};

constexpr std::chrono::seconds MEMORY_CHECK_PAUSE{2};
constexpr std::size_t BURST_CONNECTIONS = 64;

}  // namespace

std::size_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

struct Server::Impl {
    ServerSettings settings;
    async::EventLoop& loop;
    asio::io_context& io;
    ServerState state;
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM, SIGHUP};
    asio::steady_timer grace_timer{io};
    asio::steady_timer memory_timer{io};
    std::list<std::unique_ptr<asio::steady_timer>> job_timers;
    std::size_t connection_cap = 0;
    SpareDescriptor spare;
    LogThrottle refusal_log;  // refused connections: one line a second at most, with a count

    struct Job {
        std::string name;
        std::chrono::milliseconds pause;
        std::function<async::Task<void>()> work;
    };
    std::vector<Job> jobs;

    Impl(Application& application, ServerSettings s, async::EventLoop& event_loop)
        : settings(std::move(s)), loop(event_loop), io(async::asio_context(loop)), state(application, settings, loop) {
        application.set_event_loop(loop);
        const std::size_t files = raise_open_file_limit();
        const std::size_t reserve = std::min(settings.descriptor_reserve, files / 2);
        connection_cap = std::max<std::size_t>(1, std::min(settings.max_connections, files - reserve));
        // Buffers of 1 MiB and up (large bodies and answers) are mapped and unmapped on their
        // own, so a burst of them goes back to the system at once; smaller ones (a configuration
        // file's text, a compression window) reuse the heap instead of faulting fresh pages in on
        // every request. For the same reason a heap gives its free top back only past 4 MiB (at
        // 128 KiB, every such buffer freed was handed back and faulted in again on the next).
        // The heaps' free pages go back to the system through a periodic job.
        ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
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
        state.loopback = endpoint.address().is_loopback();
    }

    // At the cap the connection idle the longest makes room; when every connection is busy
    // the new one is closed at once.
    bool make_room() {
        if (state.connections.size() < connection_cap) return true;
        Connection* oldest = nullptr;
        for (Connection* c : state.connections) {
            if (!c->busy && !c->going_away && (oldest == nullptr || c->idle_since < oldest->idle_since)) oldest = c;
        }
        if (oldest == nullptr) return false;
        boost::system::error_code ignored;
        oldest->stream->socket().close(ignored);
        oldest->busy = true;  // closing: not a candidate again
        return true;
    }

    // Error codes come back through redirect_error rather than structured bindings of
    // co_await results, which g++ 12 miscompiles inside loops.
    async::Task<void> accept_loop() {
        boost::system::error_code ec;
        while (!state.stopping) {
            tcp::socket socket(io);
            co_await acceptor.async_accept(socket, asio::redirect_error(async::use_task, ec));
            if (ec) {
                if (state.stopping || ec == asio::error::operation_aborted) break;
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                    warn_throttled(*logger(), refusal_log, "Refused a connection: out of file descriptors");
                    spare.release();
                    boost::system::error_code ignored;
                    tcp::socket dropped(io);
                    acceptor.accept(dropped, ignored);
                    dropped.close(ignored);
                    spare.open();
                } else {
                    logger()->warn("Accept failed: {}", ec.message());
                }
                continue;
            }
            if (!make_room()) {
                warn_throttled(*logger(), refusal_log, "Refused a connection: all {} connections are busy",
                               connection_cap);
                socket.close(ec);
                continue;
            }
            close_on_exec(socket.native_handle());
            socket.set_option(tcp::no_delay(true), ec);
            loop.spawn(serve_connection(state, std::move(socket)));
        }
    }

    // After a burst of connections (a flood, say) has passed, the heap's free pages go back
    // to the system; glibc keeps them otherwise, as the burst left the heap fragmented.
    async::Task<void> hand_back_memory() {
        boost::system::error_code ec;
        while (!state.stopping) {
            memory_timer.expires_after(MEMORY_CHECK_PAUSE);
            co_await memory_timer.async_wait(asio::redirect_error(async::use_task, ec));
            if (state.connections_peak >= BURST_CONNECTIONS && state.connections.size() * 4 <= state.connections_peak) {
                ::malloc_trim(0);
                state.connections_peak = state.connections.size();
            }
        }
    }

    async::Task<void> periodic(Job job, asio::steady_timer& timer) {
        while (!state.stopping) {
            async::Task<void> run = job.work();
            try {
                co_await run;
            } catch (const std::exception& e) {
                logger()->error("Job {} failed: {}", job.name, e.what());
            }
            if (state.stopping) break;
            timer.expires_after(job.pause);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(async::use_task, ec));
            if (ec) break;
        }
    }

    void begin_shutdown() {
        if (state.stopping) return;
        state.stopping = true;
        logger()->info("Shutting down");
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& timer : job_timers) timer->cancel();
        memory_timer.cancel();
        // Bodies waiting for room would otherwise hold the stop for their whole patience.
        state.budget.send_away_all();
        for (Connection* c : state.connections) {
            if (c->going_away) {
                c->going_away();
            } else if (!c->busy) {
                c->stream->socket().cancel(ignored);
            }
        }
        // Busy connections finish their request; past the grace period they are cut.
        grace_timer.expires_after(settings.shutdown_grace);
        grace_timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            boost::system::error_code ignore;
            for (Connection* c : state.connections) c->stream->socket().close(ignore);
        });
    }

    void run() {
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) begin_shutdown();
        });
        loop.spawn(accept_loop());
        loop.spawn(hand_back_memory());
        for (auto& job : jobs) {
            job_timers.push_back(std::make_unique<asio::steady_timer>(io));
            loop.spawn(periodic(job, *job_timers.back()));
        }
        while (!io.stopped()) {
            io.run_for(std::chrono::milliseconds(200));
            if (state.stopping && state.connections.empty()) {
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

bool Server::listening_on_loopback() const { return impl_->state.loopback; }

void Server::use_tls(std::shared_ptr<TlsCredentials> credentials) { impl_->state.tls = std::move(credentials); }

bool Server::serves_tls() const { return impl_->state.tls != nullptr; }

void Server::add_periodic_job(std::string name, std::chrono::milliseconds pause,
                              std::function<async::Task<void>()> job) {
    impl_->jobs.push_back({std::move(name), pause, std::move(job)});
}

void Server::run() { impl_->run(); }

}  // namespace tc::http
