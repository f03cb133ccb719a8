// Malformed and slow clients: each gets its own answer or is dropped, and the server goes
// on serving everyone else.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;

// Default options: the server runs from the build directory with no extra environment or files.
struct RobustnessServer {
    static ServerOptions options() { return ServerOptions(); }
};
using RobustnessTest = SharedServerTest<RobustnessServer>;

// Run after each bad client: a fresh connection must still get the exact healthy body, so the
// earlier client neither crashed the process nor wedged its listener.
void expect_still_serving(std::uint16_t port) {
    HttpResponse r = http_get(port, "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"healthy"})");
}

TEST_F(RobustnessTest, MalformedRequestsGetAnErrorAnswer) {
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    // Each case's bytes go out unchanged; only the oversized header expects 431, every other case
    // 400.
    const std::vector<Case> cases{
        {"binary garbage", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 15), 400},
        {"request line without target", "GET\r\n\r\n", 400},
        {"words that are not a request", "NOT A REQUEST AT ALL\r\n\r\n", 400},
        {"unknown HTTP version", "GET /health HTTP/7.5\r\n\r\n", 400},
        {"header without colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        {"bad percent encoding", "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"absolute-form junk", "GET http://[::1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"bad content length", "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ten\r\n\r\n", 400},
        // Framing a proxy in front could read differently: refused and closed.
        {"transfer coding not ending in chunked",
         "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n{}", 400},
        {"chunked not last", "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n{}",
         400},
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.1 with two Hosts", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"header over 16 KiB",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection per case, since the server is expected to close each one after refusing
        // it.
        HttpConnection connection(port());
        connection.send_raw(c.bytes);
        HttpResponse r = connection.read_response();
        EXPECT_EQ(r.status, c.status) << r.body;
        // After an error answer the server must close the connection within 5 s rather than wait
        // for more input.
        EXPECT_TRUE(connection.peer_closed(5s));
        expect_still_serving(port());
    }
}

// Clients that go away early must not upset the server.
TEST_F(RobustnessTest, ClientsThatHangUpEarly) {
    // Cut at three points: inside the request line, inside a body declared as 100 bytes, and
    // inside a chunk declared as 5 bytes.
    const std::vector<std::string> partial{
        "GET /hea",
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"api_",
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\"",
    };
    for (const auto& bytes : partial) {
        SCOPED_TRACE(bytes);
        {
            HttpConnection connection(port());
            connection.send_raw(bytes);
            // The half-close gives the server end-of-file while it still waits for bytes; it must
            // then close its side.
            connection.shutdown_send();
            EXPECT_TRUE(connection.peer_closed(5s));
        }
        expect_still_serving(port());
    }
}

// One client stalling halfway through its header does not hold up another.
TEST_F(RobustnessTest, StalledClientDoesNotBlockOthers) {
    HttpConnection stalled(port());
    // The header is left unfinished; the later send completes the line as X-Partial: 1.
    stalled.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part");
    {
        // The 2 s timeout turns any wait behind the stalled client into a failed read.
        HttpConnection other(port(), 2s);
        other.send(HttpRequest("GET", "/health"));
        EXPECT_EQ(other.read_response().status, 200);
        other.send(HttpRequest("POST", "/api/auth").with_body("{}"));
        EXPECT_EQ(other.read_response().status, 200);
    }
    // 0 ms checks at once that the stalled connection was not dropped while the other client was
    // served.
    EXPECT_FALSE(stalled.peer_closed(0ms));
    stalled.send_raw("ial: 1\r\n\r\n");
    EXPECT_EQ(stalled.read_response().status, 200);
}

TEST_F(RobustnessTest, ManyRequestsOnOneConnection) {
    HttpConnection connection(port());
    // 200 requests alternating between GET /health and POST /api/auth; ASSERT stops at the first
    // failure, since every later answer would be out of step.
    for (int i = 0; i < 200; ++i) {
        HttpRequest request =
            i % 2 == 0 ? HttpRequest("GET", "/health") : HttpRequest("POST", "/api/auth").with_body("{}");
        connection.send(request);
        HttpResponse r = connection.read_response();
        ASSERT_EQ(r.status, 200) << "request " << i;
    }
    // Pipelined: three requests in one write, three answers in order.
    connection.send_raw(connection.serialize(HttpRequest("GET", "/health")) +
                        connection.serialize(HttpRequest("GET", "/api/nothing")) +
                        connection.serialize(HttpRequest("POST", "/nowhere").with_body("x")));
    // Read in sending order: 200 for /health, 404 for the unknown /api path, 405 for POST on a
    // GET-only path.
    EXPECT_EQ(connection.read_response().status, 200);
    EXPECT_EQ(connection.read_response().status, 404);
    EXPECT_EQ(connection.read_response().status, 405);

    // HTTP/1.0 without keep-alive (and without Host, which it need not send): answered, then closed.
    HttpConnection old(port());
    old.send_raw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_response().status, 200);
    EXPECT_TRUE(old.peer_closed(5s));
}

TEST_F(RobustnessTest, ChunkedBodyIsAccepted) {
    HttpConnection connection(port());
    // Chunk sizes are hex: 6, 9 and 1 bytes, then the terminating 0 chunk; joined they form
    // {"api_key": "k"}.
    connection.send_raw(
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"api_\r\n9\r\nkey\": \"k\"\r\n1\r\n}\r\n0\r\n\r\n");
    HttpResponse r = connection.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace tc::api_test
