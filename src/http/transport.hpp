#pragma once
// Internal to the listener's .cpp files (it includes Asio and Beast): the state the accept
// loop, the HTTP sessions and the response writer share.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/asio_context.hpp"
#include "async/event_loop.hpp"
#include "async/handoff.hpp"
#include "async/task.hpp"
#include "async/timer.hpp"
#include "async/use_task.hpp"
#include "http/access_log.hpp"
#include "http/application.hpp"
#include "http/server.hpp"
#include "http/socket_stream.hpp"
#include "http/tls_credentials.hpp"
#include "utils/logging.hpp"

namespace tc::http::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr Clock::duration LOG_FLUSH_DELAY = std::chrono::milliseconds(100);

// One open connection as the listener sees it, for the cap and for stop.
struct Connection {
    SocketStream* stream = nullptr;
    bool busy = false;  // past a request's header, until its answer is written
    Clock::time_point idle_since = Clock::now();
    // Set while a WebSocket session owns the stream: closes it with "going away".
    std::function<void()> going_away;
};

// Whom a body's bytes are held for.
struct BudgetClaimant {
    bool operator_request = false;  // the header carries the valid token
    std::string peer;               // the peer's address; empty when unknown
};

// Buffered request bodies of all connections draw from this one budget. A share of it is
// kept for the operator's requests, and of the rest each peer address may hold only a
// part, so clients without the token cannot lock the operator out by filling it. Requests
// that find no room wait in line; each release wakes the waiters that now fit, in line
// order, and one timer (set for the earliest deadline) sends away those whose patience ran
// out.
class BodyBudget {
public:
    BodyBudget(async::EventLoop& loop, std::size_t capacity);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;
    // Takes `bytes`, waiting up to `patience` for room; false when none came.
    async::Task<bool> take(const BudgetClaimant& who, std::size_t bytes, Clock::duration patience);
    void give_back(const BudgetClaimant& who, std::size_t bytes);
    // Server stop: every waiter gets nothing now, and later requests that do not fit wait no more.
    void send_away_all();

private:
    struct Waiter : async::Handoff::Place {
        Waiter(const BudgetClaimant& claimant, std::size_t bytes, Clock::time_point until)
            : Place(bytes), who(claimant), deadline(until) {}
        const BudgetClaimant& who;
        Clock::time_point deadline;
    };
    bool fits(const BudgetClaimant& who, std::size_t bytes) const;
    void charge(const BudgetClaimant& who, std::size_t bytes);
    void hand_out();
    void arm_patience(Clock::time_point deadline);
    void send_away_overdue();

    const std::size_t capacity_;
    const std::size_t open_capacity_;  // what requests without the token may hold together
    const std::size_t peer_capacity_;  // ... and from one address
    std::size_t used_ = 0;
    std::size_t open_used_ = 0;
    std::unordered_map<std::string, std::size_t> peer_used_;  // requests without the token only
    async::Handoff line_;
    async::Timer patience_timer_;
    Clock::time_point armed_for_{};
    bool closed_ = false;
};

// Bytes taken from the budget by one request, given back when it ends.
class BudgetLease {
public:
    explicit BudgetLease(BodyBudget& budget) : budget_(budget) {}
    ~BudgetLease() { budget_.give_back(who_, held_); }
    BudgetLease(const BudgetLease&) = delete;
    BudgetLease& operator=(const BudgetLease&) = delete;
    // Whom the bytes are for: set once the header is known, before anything is taken.
    void claim_for(BudgetClaimant who) { who_ = std::move(who); }
    async::Task<bool> grow_to(std::size_t bytes, Clock::duration patience);

private:
    BodyBudget& budget_;
    BudgetClaimant who_;
    std::size_t held_ = 0;
};

// Reads of request bodies, buffered or streamed (and of small ones drained after an early
// answer), take turns: at most one such read starts per pass of the event loop, and the
// others wait here in arrival order. A burst of connections that all send body bytes
// (thousands of stalled uploads, say) then delays the loop's other work, such as new
// connections and requests without a body, by one read at most rather than by the whole
// burst; the reads themselves all still happen, one per pass.
class ReadTurns {
public:
    explicit ReadTurns(async::EventLoop& loop) : loop_(loop), line_(loop) {}
    ReadTurns(const ReadTurns&) = delete;
    ReadTurns& operator=(const ReadTurns&) = delete;
    // Resumes when the caller's turn has come: at once when no read has started in this pass.
    async::Task<void> wait();

private:
    void end_pass();

    async::EventLoop& loop_;
    async::Handoff line_;
    bool taken_ = false;  // a read has started in this pass; end_pass() is posted
};

struct ServerState {
    ServerState(Application& application, const ServerSettings& server_settings, async::EventLoop& event_loop)
        : app(application),
          settings(server_settings),
          loop(event_loop),
          budget(event_loop, server_settings.body_budget_bytes),
          access_log(server_settings.access_log && AccessLog::enabled_by_environment()),
          log_flush_timer(async::asio_context(event_loop)),
          read_turns(event_loop) {}

    // Access-log lines are held back and written together; they reach the log within
    // LOG_FLUSH_DELAY of the answer.
    void log_access(std::string_view method, std::string_view target, int status, std::uint64_t body_bytes,
                    Clock::duration took, const std::optional<std::string>& peer) {
        if (!access_log.enabled()) return;
        access_log.record(method, target, status, body_bytes, took, peer);
        if (log_flush_armed) return;
        log_flush_armed = true;
        log_flush_timer.expires_after(LOG_FLUSH_DELAY);
        log_flush_timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) log_flush_armed = false;  // else the state may be gone
            log::flush_held_lines();
        });
    }

    Application& app;
    const ServerSettings& settings;
    async::EventLoop& loop;
    BodyBudget budget;
    AccessLog access_log;
    asio::steady_timer log_flush_timer;
    bool log_flush_armed = false;
    std::list<Connection*> connections;
    std::size_t connections_peak = 0;  // since memory was last handed back
    bool stopping = false;
    bool loopback = false;
    // Set when the listener speaks TLS only: the certificate for new connections.
    std::shared_ptr<TlsCredentials> tls;
    // Last, so destroyed first: reads still waiting for a turn end while the rest is intact.
    ReadTurns read_turns;
};

// Serves one accepted connection until it closes.
async::Task<void> serve_connection(ServerState& state, tcp::socket socket);

// Writes one answer: string bodies, files from their descriptor (a single Range gives 206),
// generated bodies in chunks, HEAD answers with the headers of the full answer only.
// Returns the body bytes sent.
async::Task<std::uint64_t> write_response(ServerState& state, SocketStream& stream, const Request& request,
                                              Response& response, bool keep_alive, unsigned version);

// Runs a WebSocket route on an upgrade request that the application admitted; the stream
// is the WebSocket's until the connection closes.
async::Task<void> serve_websocket(ServerState& state, Connection& connection, SocketStream& stream,
                                      Request& request, const Route& route);

// Ends that carry no news: the peer left, a time-out, our own stop.
bool quiet_end(const boost::system::error_code& ec);

}  // namespace tc::http::transport
