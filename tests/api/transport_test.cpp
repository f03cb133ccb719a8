// The transport through the test server's routes: bodies refused or streamed, downloads
// resumed or read slowly, generated bodies, and WebSockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "shared_server.hpp"
#include "websocket_client.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;

// The bearer token the guarded upload route expects; the first test sends it to be admitted.
const char* const TRANSPORT_TOKEN = "transport-test-token";

// Options for the shared test server; its two-second idle time-out is what drops the stalled
// WebSocket reader.
struct TestServer {
    static ServerOptions options() {
        return ServerOptions()
            .with_binary(test_server_binary())
            .with_env("TEST_SERVER_TOKEN", TRANSPORT_TOKEN)
            .with_env("TEST_SERVER_IDLE_SECONDS", "2");
    }
};
using TransportTest = SharedServerTest<TestServer>;

// Byte i is (i*7 + seed + i/251) & 0xFF; the i/251 term breaks the 256-byte period of i*7, so a
// shifted or misplaced block reads differently. pattern(3) gives 0, 7, 14, and i = 251 gives (1757
// + 1) & 0xFF = 222.
std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return out;
}

// A fresh /health request answered 200 shows the server is not held up by whatever another
// connection is doing.
void expect_transport_healthy(std::uint16_t port) { EXPECT_EQ(http_get(port, "/health").status, 200); }

TEST_F(TransportTest, UploadWithoutTokenIsRefusedAfterItsHeader) {
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
        SCOPED_TRACE(expect);
        HttpConnection connection(port());
        // 1 GiB declared, not one byte of it sent: the answer comes anyway.
        connection.send_raw(std::string("POST /guarded/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                            "Content-Length: 1073741824\r\n" + expect + "\r\n");
        HttpResponse answer = connection.read_response();
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.header("WWW-Authenticate").value_or(""), "Bearer");
        EXPECT_TRUE(connection.peer_closed(5s));
    }
    // With the token the same header is admitted: the client is asked for the body.
    HttpConnection admitted(port());
    admitted.send_raw(std::string("POST /guarded/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                      TRANSPORT_TOKEN + "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(admitted.read_response().status, 100);
    admitted.send_raw("hello");
    EXPECT_EQ(admitted.read_response().json().at("bytes"), 5);
}

TEST_F(TransportTest, UploadThroughASlowConsumer) {
    // 3 << 20 is 3 MiB, far more than socket buffers hold while the consumer is slow.
    const std::string body = pattern(3 << 20);
    HttpConnection connection(port(), 30s);
    // The consumer takes a chunk every 5 ms, so the client's send waits on it.
    auto sending = std::async(std::launch::async, [&] {
        connection.send(HttpRequest("POST", "/upload/slow?delay_ms=5").with_body(body));
    });
    std::this_thread::sleep_for(100ms);
    expect_transport_healthy(port());
    // get waits for the send to finish and rethrows anything it threw.
    sending.get();
    HttpResponse answer = connection.read_response();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json().at("bytes"), body.size());
    EXPECT_GT(answer.json().at("chunks").get<int>(), 10);

    // Chunked request bodies stream the same way.
    HttpConnection chunked(port());
    // Chunks of 3 and 4 bytes, then the zero-length chunk that ends the body: 7 bytes in all.
    chunked.send_raw(
        "POST /upload/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read_response().json().at("bytes"), 7);
}

TEST_F(TransportTest, StreamedBodyEndsWhereItsLengthSays) {
    // Body and the next request in one write: the body is read to its declared end and no
    // further, so the second request is answered on the same connection.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        HttpConnection connection(port(), 30s);
        // Body and a second request in one write; a server reading past the declared length would
        // swallow the GET and never answer it.
        connection.send_raw("POST /upload/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
                            "\r\n\r\n" + pattern(size) + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        HttpResponse first = connection.read_response();
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(first.json().at("bytes"), size);
        EXPECT_EQ(connection.read_response().status, 200);
    }
    // A body cut short by the client's leaving costs nothing but that request.
    {
        // The connection is closed after 1000 of 100000 declared bytes when this block ends; only
        // that request is lost.
        HttpConnection leaving(port());
        leaving.send_raw("POST /upload/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                         pattern(1000));
    }
    expect_transport_healthy(port());
}

TEST_F(TransportTest, MultipartUploadIsWrittenToDisk) {
    const std::string content = pattern(300000, 3);
    const std::string boundary = "----test-boundary-42";
    // A plain field and one file part; only the part with a filename is reported, and its bytes
    // land in upload-0 under the server's home.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot a file\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       content + "\r\n--" + boundary + "--\r\n";
    HttpResponse answer = http(port(), HttpRequest("POST", "/upload/multipart")
                                           .header("Content-Type", "multipart/form-data; boundary=" + boundary)
                                           .with_body(body));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json().at("files"), Json::parse(R"([{"name":"file","filename":"data.bin","bytes":300000}])"));
    EXPECT_EQ(read_file(server().home() / "upload-0"), content);
}

TEST_F(TransportTest, DownloadToASlowReaderLeavesOthersServed) {
    // 16 MiB, far more than the socket buffers take, so the server's send must wait while the
    // client does not read.
    const std::string content = pattern(16 << 20, 1);
    write_file(server().home() / "big.bin", content);
    HttpConnection slow(port(), 30s);
    slow.send(HttpRequest("GET", "/download/big.bin"));
    // Not reading: the server's socket fills and its sender waits, and only it.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);
        expect_transport_healthy(port());
    }
    HttpResponse answer = slow.read_response();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Accept-Ranges").value_or(""), "bytes");
    // Compared with EXPECT_TRUE so a mismatch prints only the size, not 16 MiB of body.
    EXPECT_TRUE(answer.body == content) << "body of " << answer.body.size() << " bytes differs";
}

TEST_F(TransportTest, ResumedDownloads) {
    const std::string content = pattern(100000, 2);
    write_file(server().home() / "resume.bin", content);
    struct Case {
        const char* range;
        int status;
        const char* content_range;
        std::size_t first;
        std::size_t length;
    };
    const Case cases[] = {
        {"bytes=40000-", 206, "bytes 40000-99999/100000", 40000, 60000},
        {"bytes=10-19", 206, "bytes 10-19/100000", 10, 10},
        {"bytes=-500", 206, "bytes 99500-99999/100000", 99500, 500},
        {"bytes=99990-200000", 206, "bytes 99990-99999/100000", 99990, 10},
        {"bytes=100000-", 416, "bytes */100000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 100000},  // several ranges: the whole file
        {"items=0-5", 200, "", 0, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        HttpResponse answer = http_get(port(), "/download/resume.bin", {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Range").value_or(""), c.content_range);
        // A 416 carries no part of the file, so its body is not compared.
        if (c.status != 416) {
            EXPECT_TRUE(answer.body == content.substr(c.first, c.length));
        }
    }
    HttpConnection head(port());
    head.send(HttpRequest("HEAD", "/download/resume.bin"));
    // A HEAD answer still reports the full length, 100000, in Content-Length.
    HttpResponse headers = head.read_response(true);
    EXPECT_EQ(headers.header("Content-Length").value_or(""), "100000");
    EXPECT_EQ(http_get(port(), "/download/missing.bin").status, 404);
}

TEST_F(TransportTest, GeneratedBodyIsSentInChunks) {
    HttpConnection connection(port());
    // 300001 bytes in chunks of 7000: 42 full chunks of 294000 bytes and a last one of 6001.
    connection.send(HttpRequest("GET", "/generated?bytes=300001&chunk=7000"));
    HttpResponse answer = connection.read_response();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Transfer-Encoding").value_or(""), "chunked");
    ASSERT_EQ(answer.body.size(), 300001u);
    // Samples every 9973rd byte against 'a' + i % 26; at i = 9973 the remainder is 15, so 'p'.
    for (std::size_t i = 0; i < answer.body.size(); i += 9973) {
        ASSERT_EQ(answer.body[i], static_cast<char>('a' + i % 26)) << i;
    }
    // The connection stays usable after the last chunk.
    connection.send(HttpRequest("GET", "/health"));
    EXPECT_EQ(connection.read_response().status, 200);
}

TEST_F(TransportTest, WebSocketEchoesFramesAndCloses) {
    WebSocketClient socket(port(), "/ws/echo");
    ASSERT_TRUE(socket.upgraded()) << socket.handshake().status;
    socket.send_text("hello");
    WebSocketFrame text = socket.read_frame();
    EXPECT_EQ(text.opcode, 1);
    EXPECT_EQ(text.payload, "hello");
    const std::string bytes = pattern(60000, 5);
    socket.send_binary(bytes);
    WebSocketFrame binary = socket.read_frame();
    EXPECT_EQ(binary.opcode, 2);
    EXPECT_TRUE(binary.payload == bytes);
    // Opcode 9 is a ping; the answer is a pong, opcode 10, carrying the same payload.
    socket.send_frame(9, "ping!");  // a ping is answered with a pong
    WebSocketFrame pong = socket.read_frame();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "ping!");
    socket.send_close(1000);
    EXPECT_EQ(socket.read_until_close(), 1000);

    WebSocketClient asked(port(), "/ws/echo");
    // The echo route treats this text as a request to close with code 4001.
    asked.send_text("close 4001");
    EXPECT_EQ(asked.read_until_close(), 4001);

    WebSocketClient oversized(port(), "/ws/echo");
    // 70000 bytes is over the route's 64 KiB, so the server closes with 1009.
    oversized.send_binary(std::string(70000, 'x'));  // the route takes 64 KiB
    EXPECT_EQ(oversized.read_until_close(), 1009);

    // An unknown WebSocket path is refused at the handshake with 404, and the server goes on
    // serving.
    WebSocketClient nowhere(port(), "/ws/nothing");
    EXPECT_EQ(nowhere.handshake().status, 404);
    expect_transport_healthy(port());
}

TEST_F(TransportTest, WebSocketClientThatStopsReadingIsDropped) {
    WebSocketClient stalled(port(), "/ws/flood?count=100000&size=65536", 10s, 4096);
    ASSERT_TRUE(stalled.upgraded());
    // The server's sends wait on the full socket; others are served meanwhile, and after
    // the idle time-out (2 s here) the stalled connection is dropped.
    std::this_thread::sleep_for(500ms);
    expect_transport_healthy(port());
    // Three seconds is past the two-second idle time-out, so the stalled connection has been
    // dropped by now.
    std::this_thread::sleep_for(3s);
    int frames = 0;
    // Reading must end in HttpClientError, a dropped connection, rather than a close frame, and
    // fewer than 1000 frames may arrive first.
    EXPECT_THROW(
        {
            while (frames < 100000) {
                if (stalled.read_frame().opcode == 8) break;
                ++frames;
            }
        },
        HttpClientError);
    EXPECT_LT(frames, 1000);
    expect_transport_healthy(port());
}

TEST(TransportStop, OpenWebSocketsAreClosedWithGoingAway) {
    // A server of its own, since SIGTERM stops it and the shared server must stay up for the other
    // tests.
    ServerProcess server(TestServer::options());
    server.start();
    std::vector<std::unique_ptr<WebSocketClient>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<WebSocketClient>(server.port(), "/ws/echo"));
        ASSERT_TRUE(sockets.back()->upgraded());
    }
    sockets[0]->send_text("still here");
    EXPECT_EQ(sockets[0]->read_frame().payload, "still here");
    // On SIGTERM each open socket gets a close frame with 1001, going away; each client answers
    // with its own close.
    server.signal(SIGTERM);
    for (auto& socket : sockets) {
        EXPECT_EQ(socket->read_until_close(), 1001);
        socket->send_close(1001);
    }
    // wait_exit gives no value when the process is still running after 15 s, which the next
    // assertion catches.
    auto status = server.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << server.describe();
    EXPECT_EQ(*status, 0) << server.describe();
}

}  // namespace
}  // namespace tc::api_test
