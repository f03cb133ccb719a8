// Request bodies against their records: 422 entries, the body size and depth limits,
// and Expect: 100-continue. POST /api/auth is the endpoint under test; no token is set.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

// Drives POST /api/auth through the shared server fixture, which starts with default ServerOptions
// and is reached through port(). Each malformed, too deep, wrong-typed or absent body must get a
// 422 whose detail array holds exactly one entry with the expected type and loc. Valid bodies get
// 200 with success true. The size test sends raw headers on its own connection so that only the
// declared length is at stake. The 100-continue test reads the interim answer before it writes any
// body bytes.
struct ValidationServer {
    static ServerOptions options() { return ServerOptions(); }
};
using ValidationTest = SharedServerTest<ValidationServer>;

// A nullopt body attaches no JSON body at all, which the cases table uses to provoke the "missing"
// entry at loc ["body"].
HttpResponse post_auth(std::uint16_t port, std::optional<std::string> body) {
    HttpRequest request("POST", "/api/auth");
    if (body) request.json_body(*body);
    return http(port, request);
}

// Produces depth opening brackets followed by depth closing ones, e.g. nested_arrays(2) is "[[]]",
// four characters nested two deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ValidationTest, BodiesThatBreakTheRecord) {
    // loc holds only the leading elements the test insists on; body is optional so one row can
    // send nothing.
    struct Case {
        std::string name;
        std::optional<std::string> body;
        std::string type;
        Json loc;
    };
    const std::vector<Case> cases{
        {"not JSON", "{api_key:", "json_invalid", Json::array({"body"})},
        {"truncated", R"({"api_key": "x")", "json_invalid", Json::array({"body"})},
        {"invalid UTF-8", "{\"api_key\": \"\xff\"}", "json_invalid", Json::array({"body"})},
        {"nested 600 deep", nested_arrays(600), "json_invalid", Json::array({"body"})},
        {"nested 600 deep in a field", R"({"api_key": )" + nested_arrays(600) + "}", "json_invalid",
         Json::array({"body"})},
        {"no body", std::nullopt, "missing", Json::array({"body"})},
        {"array body", "[]", "model_attributes_type", Json::array({"body"})},
        {"number field", R"({"api_key": 5})", "string_type", Json::array({"body", "api_key"})},
        {"object field", R"({"api_key": {}})", "string_type", Json::array({"body", "api_key"})},
    };
    // SCOPED_TRACE tags every failure with the case name; an ASSERT failing inside the loop ends
    // the whole test, not only that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = post_auth(port(), c.body);
        ASSERT_EQ(r.status, 422) << r.body;
        Json detail = r.json().at("detail");
        ASSERT_TRUE(detail.is_array());
        ASSERT_EQ(detail.size(), 1u) << r.body;
        EXPECT_EQ(detail[0].at("type"), c.type);
        const Json& loc = detail[0].at("loc");
        // Only the expected prefix of loc is compared, so an actual loc with further elements
        // after it still passes.
        ASSERT_GE(loc.size(), c.loc.size());
        for (std::size_t i = 0; i < c.loc.size(); ++i) EXPECT_EQ(loc[i], c.loc[i]);
        EXPECT_TRUE(detail[0].at("msg").is_string());
    }
}

// Pins the whole entry, first the key order through keys_of, then every value including the echoed
// input 5.
TEST_F(ValidationTest, WrongTypeEntryInFull) {
    HttpResponse r = post_auth(port(), R"({"api_key": 5})");
    ASSERT_EQ(r.status, 422);
    Json entry = r.json().at("detail").at(0);
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"type", "loc", "msg", "input"}));
    EXPECT_EQ(entry, (Json{{"type", "string_type"},
                           {"loc", {"body", "api_key"}},
                           {"msg", "Input should be a valid string"},
                           {"input", 5}}));
}

// Null api_key, unknown members with nested values, and whitespace around the object are all
// accepted.
TEST_F(ValidationTest, AcceptedBodies) {
    for (const char* body :
         {"{}", R"({"api_key": null})", R"({"api_key": "k", "other": [1, {"x": 2}]})", " \n {} \n"}) {
        SCOPED_TRACE(body);
        HttpResponse r = post_auth(port(), body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json().at("success"), true);
    }
    // Well within the depth limit.
    EXPECT_EQ(post_auth(port(), R"({"ignored": )" + nested_arrays(100) + "}").status, 200);
}

// Exactly 1 MiB is accepted; one byte more is refused before the body is read.
TEST_F(ValidationTest, BodySizeLimit) {
    const std::string prefix = R"({"api_key": ")";
    const std::string suffix = "\"}";
    // The prefix is 13 characters and the suffix 2, so the filler is 1048576 - 13 - 2 = 1048561
    // 'k' characters and the body is exactly 1 MiB.
    std::string body = prefix + std::string((1u << 20) - prefix.size() - suffix.size(), 'k') + suffix;
    ASSERT_EQ(body.size(), 1u << 20);
    EXPECT_EQ(post_auth(port(), body).status, 200);

    // Only headers go out, declaring 1048577 bytes, and no body follows, so the 413 can come from
    // Content-Length alone.
    HttpConnection connection(port());
    connection.send_raw(
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string((1u << 20) + 1) + "\r\n\r\n");
    HttpResponse refused = connection.read_response();
    EXPECT_EQ(refused.status, 413);
    // peer_closed waits up to five seconds for the server to end the connection after the refusal.
    EXPECT_TRUE(connection.peer_closed(std::chrono::seconds(5)));

    // A fresh request afterwards shows the refusal did not stop the server from answering others.
    EXPECT_EQ(http_get(port(), "/health").status, 200);
}

TEST_F(ValidationTest, ExpectContinue) {
    HttpConnection connection(port());
    connection.send_raw(
        "POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The body is still unsent here; the two bytes "{}" written next match Content-Length: 2.
    HttpResponse proceed = connection.read_response();
    EXPECT_EQ(proceed.status, 100);
    connection.send_raw("{}");
    HttpResponse answer = connection.read_response();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json().at("success"), true);
}

}  // namespace
}  // namespace tc::api_test
