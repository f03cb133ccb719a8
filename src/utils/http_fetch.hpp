#pragma once
// Outbound HTTP GETs on the event loop, without a thread per request: one libcurl multi handle
// per loop, driven by descriptor readiness and a timer on the loop, and a few reused easy
// handles (a fresh HTTPS handle spends 50-115 ms loading the CA bundle; a reused one does not).
//
// Every request: only http and https, redirects not followed, proxy variables honoured, a
// bound on connecting and on the whole request, and a bound on the body (a larger declared
// Content-Length, or more bytes than that as they arrive, ends the transfer).
//
// Loop thread only. Destroying the awaiting coroutine while a request runs abandons the
// transfer. When the loop is destroyed, requests still running are taken off curl and their
// coroutines are never resumed (whoever owns those frames may still destroy them safely).
// libcurl is loaded by the process's first request (utils/curl_library.hpp); when it cannot
// be, every request fails as a transport failure saying so.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "async/event_loop.hpp"
#include "async/task.hpp"

namespace tc {

inline constexpr std::chrono::milliseconds DEFAULT_FETCH_TIMEOUT{30'000};
inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = std::size_t{16} << 20;

struct FetchRequest {
    std::string url;
    // Sent as they are; a name or value holding a line break or NUL refuses the request.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds connect_timeout = DEFAULT_FETCH_TIMEOUT;
    std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT;  // the whole request
    std::size_t max_body_bytes = DEFAULT_MAX_RESPONSE_BYTES;
};

struct FetchResponse {
    enum class Failure {
        none,
        transport,       // no complete answer: connection, name, TLS, time-out, reset
        body_too_large,  // the answer's body passed max_body_bytes
        refused,         // the request itself was not acceptable (a header with a line break)
    };
    Failure failure = Failure::none;
    std::string error;  // what failed, when failure is not none; never holds header values
    long status = 0;    // the answer's status once its header arrived, else 0
    std::string body;

    bool ok() const { return failure == Failure::none; }
};

// GET request.url. Never throws for network failures: they are reported in the response.
async::Task<FetchResponse> fetch(async::EventLoop& loop, FetchRequest request);

}  // namespace tc
