// Failed token checks per peer: the allowance, the 429 past it, the bounded table; and the
// header's credential known at admission without running or counting the guard.
#include <gtest/gtest.h>

#include "http/access/bearer_token.hpp"
#include "http/access/failure_limit.hpp"
#include "http/application.hpp"

namespace tc::http {
namespace {

using namespace std::chrono_literals;

class FakeClock {
public:
    FailureLimit::Clock clock() {
        return [this] { return now_; };
    }
    void advance(std::chrono::steady_clock::duration by) { now_ += by; }

private:
    std::chrono::steady_clock::time_point now_{};
};

TEST(FailureLimit, AllowanceThenWaitThenRefill) {
    FakeClock time;
    FailureLimit limit({.per_second = 2, .burst = 3, .max_peers = 10}, time.clock());
    const std::optional<std::string> peer = "10.0.0.1";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.fail(peer)) << i;
    EXPECT_EQ(limit.fail(peer), 1s);
    EXPECT_EQ(limit.fail("10.0.0.2"), std::nullopt);  // another peer has its own allowance
    time.advance(500ms);                              // one failure's worth at 2 a second
    EXPECT_FALSE(limit.fail(peer));
    EXPECT_TRUE(limit.fail(peer));
    time.advance(1h);  // refills up to the burst, no further
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.fail(peer)) << i;
    EXPECT_TRUE(limit.fail(peer));
}

TEST(FailureLimit, RetryAfterCoversTheWholeWait) {
    FakeClock time;
    FailureLimit limit({.per_second = 0.25, .burst = 1, .max_peers = 10}, time.clock());
    EXPECT_FALSE(limit.fail("p"));
    EXPECT_EQ(limit.fail("p"), 4s);
    time.advance(3s);
    EXPECT_EQ(limit.fail("p"), 1s);
}

TEST(FailureLimit, TableIsBoundedAndForgetsTheOldestFirst) {
    FakeClock time;
    FailureLimit limit({.per_second = 1, .burst = 1, .max_peers = 2}, time.clock());
    EXPECT_FALSE(limit.fail("a"));
    EXPECT_FALSE(limit.fail("b"));
    EXPECT_TRUE(limit.fail("a"));   // a is now the most recent
    EXPECT_FALSE(limit.fail("c"));  // evicts b
    EXPECT_EQ(limit.peers(), 2u);
    EXPECT_TRUE(limit.fail("a"));   // still known
    EXPECT_FALSE(limit.fail("b"));  // forgotten, starts afresh (and evicts c)
    EXPECT_FALSE(limit.fail("c"));
}

TEST(FailureLimit, KeysGroupAnIpv6NetworkButNotIpv4Hosts) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
        {"not an address:", "not an address:"},
        {std::nullopt, ""},
    };
    for (const auto& [peer, key] : cases) EXPECT_EQ(failure_key(peer), key) << peer.value_or("<none>");
}

// Past the allowance every credential from that peer gets 429 until the wait is over (the
// right one too, or guessing would go on behind the 429s); other peers are not held back,
// and a missing credential is a 401 that is not counted.
TEST(BearerTokenGuard, WrongTokensPastTheAllowanceGet429) {
    FakeClock time;
    FailureLimit limit({.per_second = 10, .burst = 2, .max_peers = 10}, time.clock());
    std::optional<std::string> token = "Secret";
    Guard guard = bearer_token_guard(token, &limit);
    auto status_of = [&guard](const char* header, const char* peer = "192.0.2.7") {
        Request request;
        request.peer_address = peer;
        if (header != nullptr) request.headers.add("Authorization", header);
        try {
            guard(request);
            return std::pair<int, std::string>(200, "");
        } catch (const HttpError& e) {
            return std::pair<int, std::string>(e.status, e.headers.get("Retry-After"));
        }
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(nullptr).first, 401);
    EXPECT_EQ(status_of("Bearer wrong").first, 401);
    EXPECT_EQ(status_of("Bearer wrong").first, 401);
    EXPECT_EQ(status_of("Bearer wrong"), (std::pair<int, std::string>(429, "1")));
    EXPECT_EQ(status_of("Bearer Secret"), (std::pair<int, std::string>(429, "1")));
    EXPECT_EQ(status_of("Bearer Secret", "192.0.2.8").first, 200);
    EXPECT_EQ(status_of(nullptr).first, 401);
    EXPECT_EQ(status_of("Bearer wrong").first, 429);
    time.advance(100ms);  // one failure's worth at 10 a second
    EXPECT_EQ(status_of("Bearer Secret").first, 200);
}

TEST(BearerTokenAccepted, AgreesWithTheGuard) {
    const std::pair<std::optional<std::string>, const char*> accepted[] = {
        {std::nullopt, nullptr}, {std::nullopt, "Bearer x"}, {"Secret", "Bearer Secret"}, {"Secret", "bearer Secret"}};
    const std::pair<std::optional<std::string>, const char*> refused[] = {
        {"Secret", nullptr}, {"Secret", "Bearer secret"}, {"Secret", "Basic Secret"}, {"", "Bearer "}};
    for (bool expected : {true, false}) {
        for (const auto& [token, header] : expected ? std::span(accepted) : std::span(refused)) {
            Request request;
            if (header != nullptr) request.headers.add("Authorization", header);
            EXPECT_EQ(bearer_token_accepted(token, request), expected) << (header ? header : "<none>");
        }
    }
}

// The operator's requests are known at admission: on a JSON route without running the
// guard (its answer waits for the body), on a streamed route by the guard itself.
TEST(Admission, TellsTheOperatorsRequestsApart) {
    int guard_calls = 0;
    Guard guard = [&guard_calls](const Request& request) {
        ++guard_calls;
        if (request.headers.get("X-Key") != "good") throw HttpError(401, "no");
    };
    auto route = [](const char* method, const char* path, BodyMode body) {
        RouteSpec spec;
        spec.method = method;
        spec.path = path;
        spec.operation = path + 1;
        spec.body = body;
        spec.handler = [](Request&) -> HandlerResult { return Json(); };
        return spec;
    };
    Application app({"Test", "", "0"});
    app.add_group({"guarded", "", "", {route("POST", "/json", BodyMode::buffered),
                                       route("POST", "/upload", BodyMode::streamed)}},
                  guard);
    app.add_group({"open", "", "", {route("POST", "/open", BodyMode::buffered)}});
    struct Case {
        const char* path;
        bool key;
        bool authenticator;
        bool authenticated;
        int guard_calls;
    };
    const Case cases[] = {
        {"/json", true, true, true, 0},   {"/json", false, true, false, 0}, {"/json", true, false, false, 0},
        {"/upload", true, true, true, 1}, {"/upload", false, true, false, 1}, {"/open", true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.key ? " with key" : "") + (c.authenticator ? "" : " no authenticator"));
        app.set_authenticator(c.authenticator ? Authenticator([](const Request& request) {
            return request.headers.get("X-Key") == "good";
        })
                                              : Authenticator());
        guard_calls = 0;
        Request request;
        request.method = "POST";
        request.path = request.target = c.path;
        if (c.key) request.headers.add("X-Key", "good");
        Admission admission = app.admit(request);
        EXPECT_EQ(admission.authenticated, c.authenticated);
        EXPECT_EQ(guard_calls, c.guard_calls);
    }
}

}  // namespace
}  // namespace tc::http
