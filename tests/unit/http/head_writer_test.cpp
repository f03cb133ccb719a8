/*
 * Checks the status line and header block written for an answer. answer_head takes the handler's
 * headers but writes framing itself from BodyFraming (Content-Length or chunked), drops framing
 * and connection headers the handler set, and adds Connection as the version and keep-alive flag
 * require. continue_head writes the interim 100 line for either version.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/head_writer.hpp"

namespace tc::http {
namespace {

// version is major times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
struct HeadCase {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    BodyFraming framing;
    bool keep_alive;
    unsigned version;
    const char* expected;
};

// Every kind of answer gets its framing from the transport, whatever the handler set.
TEST(HeadWriter, EachKindOfAnswerGetsItsOwnFramingAndNoneFromTheHandler) {
    // Every header here except Content-Type and X-Note is dropped from the output. The CR LF
    // inside X-Note's value comes out as two spaces, so it cannot start a new header line.
    const std::vector<std::pair<std::string, std::string>> meddling{
        {"Content-Type", "text/plain"},     {"content-length", "999"}, {"Transfer-Encoding", "gzip"},
        {"Connection", "upgrade"},          {"Upgrade", "h2c"},        {"Keep-Alive", "timeout=5"},
        {"X-Note", "line\r\nInjected: yes"}};
    // HTTP/1.1 adds "Connection: close" only when not keeping the connection alive. HTTP/1.0 adds
    // "Connection: keep-alive" only when it is kept alive. A 304 gets no Content-Length even
    // though the framing says 12.
    const std::vector<HeadCase> cases{
        {"in-memory body", 200, {{"Content-Type", "application/json"}}, BodyFraming::of_length(2), true, 11,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
        {"handler framing dropped", 200, meddling, BodyFraming::of_length(5), true, 11,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: line  Injected: yes\r\nContent-Length: 5\r\n\r\n"},
        {"file, last answer", 206, {{"Content-Range", "bytes 0-9/100"}, {"Accept-Ranges", "bytes"}},
         BodyFraming::of_length(10), false, 11,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100\r\nAccept-Ranges: bytes\r\n"
         "Content-Length: 10\r\nConnection: close\r\n\r\n"},
        {"generated body", 200, meddling, BodyFraming::chunked(), true, 11,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: line  Injected: yes\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"range refused", 416, {{"Content-Range", "bytes */100"}}, BodyFraming::of_length(37), true, 11,
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100\r\nContent-Length: 37\r\n\r\n"},
        {"no body allowed", 304, {{"Content-Length", "12"}, {"ETag", "\"x\""}}, BodyFraming::of_length(12), true, 11,
         "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"},
        {"HTTP/1.0 kept alive", 404, {}, BodyFraming::of_length(0), true, 10,
         "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"HTTP/1.0 closing", 503, {}, BodyFraming::of_length(3), false, 10,
         "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 3\r\n\r\n"},
    };
    for (const HeadCase& c : cases) {
        Headers fields;
        for (const auto& [name, value] : c.fields) fields.add(name, value);
        EXPECT_EQ(answer_head(c.status, fields, c.framing, c.keep_alive, c.version), c.expected) << c.name;
    }
    // The interim answer carries no headers; only the version in the status line changes.
    EXPECT_EQ(continue_head(11), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(continue_head(10), "HTTP/1.0 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace tc::http
