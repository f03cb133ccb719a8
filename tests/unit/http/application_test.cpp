// The request pipeline: gates, cross-origin layer, error answers, guard, validation.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/application.hpp"

namespace tc::http {
namespace {

// Built once, on the first call, by a function-local static, so the route below can keep a pointer
// to it for the whole run. Its one field, "name", is a string with MinLength 1, which is why a
// body of "{}" yields a "missing" entry at loc ["body","name"].
const Record& EchoRequest() {
    static const Record record = [] {
        Record r("EchoRequest", "");
        r.field("name", Type::string(), "Name", MinLength{1});
        return r;
    }();
    return record;
}

// Shapes the echo answer: the handler's output is cut down to these fields, and "extra" is filled
// from its Default when absent. A request of {"junk":1,"name":"x"} is answered with
// {"name":"x","extra":null}.
const Record& EchoResponse() {
    static const Record record = [] {
        Record r("EchoResponse", "");
        r.field("name", Type::string(), "Name").field("extra", Type::string().or_null(), "Extra", Default{nullptr});
        return r;
    }();
    return record;
}

// Query record of the streamed upload. "name" may be absent (Default null), but if given it must
// have at least one character, so "?name=" is refused with 422 at admission and "?name=a" passes.
const Record& UploadQuery() {
    static const Record record = [] {
        Record r("UploadQuery", "");
        r.field("name", Type::string().or_null(), "Name", Default{nullptr}, MinLength{1});
        return r;
    }();
    return record;
}

// Sent as Origin, and expected back unchanged in Access-Control-Allow-Origin wherever the
// cross-origin layer decorates an answer.
const char* const ORIGIN = "http://page.example";

// One Application per test, built with a gate, cross-origin settings and a single group of seven
// routes sharing one guard. The counters show how far a request got: guard_calls_ counts guard
// runs, refused ones included, and handler_calls_ counts handler runs.
class PipelineTest : public ::testing::Test {
protected:
    // The gate sees every request first. Any request carrying X-Blocked gets 403 before preflight,
    // routing, body parsing or the guard.
    PipelineTest() : app_({"Test", "A test app", "0.1"}) {
        app_.add_gate([](const Request& request) -> std::optional<Response> {
            if (request.headers.contains("X-Blocked")) return Response::json(Json{{"detail", "blocked"}}, 403);
            return std::nullopt;
        });
        // The tests expect Access-Control-Allow-Credentials "true" and
        // Access-Control-Expose-Headers "X-Error-Code" from these settings.
        app_.set_cors({true, {"X-Error-Code"}});
        // Increments its counter before checking, so refusals are counted too. It throws 401 with
        // a WWW-Authenticate: Bearer challenge unless X-Key is exactly "good".
        Guard guard = [this](const Request& request) {
            ++guard_calls_;
            if (request.headers.get("X-Key") != "good") {
                Headers challenge;
                challenge.set("WWW-Authenticate", "Bearer");
                throw HttpError(401, "Bearer token required", challenge);
            }
        };

        // The echo route never sets guarded, yet the cases show the guard running for it, so a
        // RouteSpec is guarded by default. Its body is read in full, parsed as JSON and checked
        // against EchoRequest before the handler sees request.record.
        RouteSpec echo;
        echo.method = "POST";
        echo.path = "/echo";
        echo.operation = "echo";
        echo.request = &EchoRequest();
        echo.response = &EchoResponse();
        // Returns the validated record plus a key the response record does not declare; the
        // expected answer omits it.
        echo.handler = [this](Request& request) -> HandlerResult {
            ++handler_calls_;
            Json out = request.record;
            out["undeclared"] = "dropped";
            return out;
        };
        // These routes are built by simple() and are unguarded. They cover the four ways a handler
        // ends: a value, an HttpError carrying an error code, a std::exception, and a thrown int.
        RouteSpec ok = simple("GET", "/ok", [](Request&) -> HandlerResult { return Json{{"a", 1}}; });
        RouteSpec coded = simple("GET", "/coded", [](Request&) -> HandlerResult {
            throw HttpError(400, "Refused on purpose").with_code("SOME_CODE");
        });
        RouteSpec fails = simple("GET", "/fail", [](Request&) -> HandlerResult {
            throw std::runtime_error("disk on fire");
        });
        RouteSpec fails_oddly = simple("GET", "/fail-oddly", [](Request&) -> HandlerResult { throw 42; });
        // A streamed, guarded route with a 1000-byte limit. Its guard, size limit and query are
        // all checked at admission, before any body byte. A Content-Length of 1000 is admitted and
        // 1001 gets 413.
        RouteSpec upload = simple("POST", "/upload", [](Request&) -> HandlerResult { return Json(); });
        upload.body = BodyMode::streamed;
        upload.guarded = true;
        upload.max_body_bytes = 1000;
        upload.query = &UploadQuery();
        // Sets no method and only a WebSocket handler. Admission gives it to upgrade handshakes
        // only, so a plain GET of /socket gets 404.
        RouteSpec socket;
        socket.path = "/socket";
        socket.operation = "socket";
        socket.guarded = false;
        socket.websocket = [](Request&, WebSocket&) -> async::Task<void> { co_return; };
        // The guard is passed once for the whole group, and each route's guarded flag decides
        // whether it runs.
        app_.add_group({"test", "", "", {echo, ok, coded, fails, fails_oddly, upload, socket}}, guard);
    }

    // The operation is the path without its leading slash (path + 1), so "/ok" becomes "ok".
    // Admission outcomes are compared against these operation names.
    static RouteSpec simple(const char* method, const char* path, Handler handler) {
        RouteSpec spec;
        spec.method = method;
        spec.path = path;
        spec.operation = path + 1;
        spec.guarded = false;
        spec.handler = std::move(handler);
        return spec;
    }

    // target is set to path with no query split. has_body is true only for a non-empty body, so a
    // body of "" counts as no body at all, which yields a "missing" entry at loc ["body"] with
    // input null.
    Response send(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request request;
        request.method = method;
        request.path = path;
        request.target = path;
        request.body = body;
        for (auto& [name, value] : headers) request.headers.add(name, value);
        request.has_body = !body.empty();
        return app_.handle(request);
    }

    // rfind(prefix, 0) can match only at position 0, so this is a starts-with test over every
    // header name.
    static bool has_cors(const Response& response) {
        for (const auto& [name, _] : response.headers.fields()) {
            if (name.rfind("Access-Control-", 0) == 0) return true;
        }
        return false;
    }

    Application app_;
    int guard_calls_ = 0;
    int handler_calls_ = 0;
};

// "not json" would otherwise earn 422, so the 403 proves the gate runs first. Neither the refusal
// nor the refused preflight carries cross-origin headers, and the guard never runs.
TEST_F(PipelineTest, GateRefusalShortCircuitsEverything) {
    Response refused = send("POST", "/echo", "not json", {{"Origin", ORIGIN}, {"X-Blocked", "1"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"detail":"blocked"})");
    EXPECT_FALSE(has_cors(refused));
    EXPECT_EQ(guard_calls_, 0);

    Response preflight = send("OPTIONS", "/echo", "",
                              {{"Origin", ORIGIN}, {"Access-Control-Request-Method", "POST"}, {"X-Blocked", "1"}});
    EXPECT_EQ(preflight.status, 403);
    EXPECT_FALSE(has_cors(preflight));
}

// The layer answers the preflight itself with 200, echoing the requested headers and listing POST.
// The guard and the handler are never reached.
TEST_F(PipelineTest, PreflightIsAnsweredByTheLayer) {
    Response response = send("OPTIONS", "/echo", "",
                             {{"Origin", ORIGIN},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), ORIGIN);
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Headers"), "authorization, content-type");
    EXPECT_NE(response.headers.get("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    EXPECT_EQ(guard_calls_, 0);
    EXPECT_EQ(handler_calls_, 0);

    // OPTIONS without the preflight headers is an ordinary request (no route: 405).
    EXPECT_EQ(send("OPTIONS", "/echo", "", {{"Origin", ORIGIN}}).status, 405);
}

// Answers and HttpError refusals (400, 422, and the 405 in a later test) carry the cross-origin
// headers. Any other exception, std::exception or not, becomes a bare text/plain 500 without them.
TEST_F(PipelineTest, CrossOriginHeadersOnAnswersAndHttpErrorsButNotOnThe500) {
    Response ok = send("GET", "/ok", "", {{"Origin", ORIGIN}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers.get("Access-Control-Allow-Origin"), ORIGIN);
    EXPECT_EQ(ok.headers.get("Access-Control-Allow-Credentials"), "true");

    Response coded = send("GET", "/coded", "", {{"Origin", ORIGIN}});
    EXPECT_EQ(coded.status, 400);
    EXPECT_EQ(coded.body, R"({"detail":"Refused on purpose"})");
    EXPECT_EQ(coded.headers.get("X-Error-Code"), "SOME_CODE");
    EXPECT_EQ(coded.headers.get("Access-Control-Allow-Origin"), ORIGIN);
    EXPECT_EQ(coded.headers.get("Access-Control-Expose-Headers"), "X-Error-Code");

    Response invalid = send("POST", "/echo", "{}", {{"Origin", ORIGIN}, {"X-Key", "good"}});
    EXPECT_EQ(invalid.status, 422);
    EXPECT_EQ(invalid.headers.get("Access-Control-Allow-Origin"), ORIGIN);

    for (const char* path : {"/fail", "/fail-oddly"}) {
        Response failed = send("GET", path, "", {{"Origin", ORIGIN}});
        EXPECT_EQ(failed.status, 500) << path;
        EXPECT_EQ(failed.body, "Internal Server Error") << path;
        EXPECT_EQ(failed.headers.get("Content-Type").rfind("text/plain", 0), 0u) << path;
        EXPECT_FALSE(has_cors(failed)) << path;
    }

    EXPECT_FALSE(has_cors(send("GET", "/ok")));  // no Origin, nothing to decorate
}

// Order of checks for a JSON route: JSON syntax, then the guard, then fields. A malformed body is
// refused before the guard runs. With well-formed JSON and a bad key the guard answers 401, and
// only with a good key do field errors (422) appear.
TEST_F(PipelineTest, BodyCheckedForJsonThenGuardThenFields) {
    struct Case {
        const char* body;
        bool good_key;
        int status;
        const char* detail;  // JSON text, or "" when not checked
        int guard_calls;
    };
    const Case cases[] = {
        // Not JSON at all: refused before the guard runs.
        {"{", false, 422, "", 0},
        // A bad key with a bad body: the guard answers.
        {R"({"name": 5})", false, 401, R"("Bearer token required")", 1},
        {R"({"name": 5})", true, 422, "", 1},
        {"", true, 422, R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])", 1},
        {"{}", true, 422, R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{}}])", 1},
        {"[1]", true, 422, "", 1},
        {"null", true, 422, "", 1},
    };
    // Only guard_calls_ is reset per case. handler_calls_ accumulates across all cases and must
    // still be 0 at the end.
    for (const auto& c : cases) {
        guard_calls_ = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.good_key) headers.emplace_back("X-Key", "good");
        Response response = send("POST", "/echo", c.body, headers);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(guard_calls_, c.guard_calls) << c.body;
        // An empty detail string means the detail text is not compared; only its first character
        // is tested.
        if (*c.detail != '\0') {
            EXPECT_EQ(json_io::parse(response.body)["detail"], Json::parse(c.detail)) << c.body;
        }
        if (c.status == 401) {
            EXPECT_EQ(response.headers.get("WWW-Authenticate"), "Bearer");
        }
    }
    EXPECT_EQ(handler_calls_, 0);

    // A body that is not JSON gets a detail list whose first entry has type "json_invalid" at loc
    // ["body"], even with a good key.
    Response not_json = send("POST", "/echo", "{", {{"X-Key", "good"}});
    Json entry = json_io::parse(not_json.body)["detail"][0];
    EXPECT_EQ(entry["type"], "json_invalid");
    EXPECT_EQ(entry["loc"], Json::array({"body"}));
}

TEST_F(PipelineTest, ValidBodyReachesTheHandlerAndTheAnswerIsShaped) {
    Response response = send("POST", "/echo", R"({"junk": 1, "name": "x"})", {{"X-Key", "good"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, R"({"name":"x","extra":null})");
    EXPECT_EQ(handler_calls_, 1);
}

// For an unknown path the answer is 404. For a known path with the wrong method it is 405 with an
// Allow header listing the path's methods, plus cross-origin headers. Both are decided before the
// guard.
TEST_F(PipelineTest, UnknownPathIs404AndWrongMethodIs405WithAllow) {
    Response missing = send("GET", "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

    Response wrong = send("GET", "/echo", "", {{"Origin", ORIGIN}});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(wrong.headers.get("Allow"), "POST");
    EXPECT_EQ(wrong.headers.get("Access-Control-Allow-Origin"), ORIGIN);
    EXPECT_EQ(guard_calls_, 0);
}

// What the header phase decides before any body byte is read: an answer (status), or the
// route that takes the request, and whether the guard already ran.
TEST_F(PipelineTest, AdmissionAfterTheHeader) {
    // content_length is optional: when it is empty, has_body is false. The guard counter shows
    // whether the guard ran during the header phase.
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> content_length;
        bool websocket;
        const char* expected;  // a status, or the operation of the admitted route
        int guard_calls;
    };
    // The streamed route is guarded at header time (one guard call, even with a 1u << 30 length).
    // The JSON route defers its guard until after its body (no calls). A route without
    // max_body_bytes still refuses (1u << 20) + 1 bytes at header time.
    const std::vector<Case> cases{
        {"gate first", "POST", "/upload", {{"X-Blocked", "1"}}, 1u << 30, false, "403", 0},
        {"preflight", "OPTIONS", "/upload", {{"Origin", ORIGIN}, {"Access-Control-Request-Method", "POST"}}, {}, false,
         "200", 0},
        {"unknown path", "POST", "/nowhere", {}, 10, false, "404", 0},
        {"wrong method", "GET", "/upload", {}, {}, false, "405", 0},
        {"streamed without key: before its body", "POST", "/upload", {}, 1u << 30, false, "401", 1},
        {"streamed over the limit", "POST", "/upload", {{"X-Key", "good"}}, 1001, false, "413", 1},
        {"streamed, bad query", "POST", "/upload?name=", {{"X-Key", "good"}}, 10, false, "422", 1},
        {"streamed admitted", "POST", "/upload?name=a", {{"X-Key", "good"}}, 1000, false, "upload", 1},
        {"JSON without key: the body comes first", "POST", "/echo", {}, 10, false, "echo", 0},
        {"JSON over the limit", "POST", "/echo", {}, (1u << 20) + 1, false, "413", 0},
        {"WebSocket handshake", "GET", "/socket", {}, {}, true, "socket", 0},
        {"plain GET of a WebSocket path", "GET", "/socket", {}, {}, false, "404", 0},
        {"handshake to an HTTP route", "GET", "/ok", {}, {}, true, "404", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guard_calls_ = 0;
        Request request;
        request.method = c.method;
        request.target = c.target;
        // Only one query pair is split out, at the first '='. "name=" becomes ("name", ""), the
        // empty value UploadQuery refuses.
        const std::string target = c.target;
        request.path = target.substr(0, target.find('?'));
        if (target.find('?') != std::string::npos) {
            const std::string query = target.substr(target.find('?') + 1);
            request.query.emplace_back(query.substr(0, query.find('=')), query.substr(query.find('=') + 1));
        }
        for (const auto& [name, value] : c.headers) request.headers.add(name, value);
        request.content_length = c.content_length;
        request.has_body = c.content_length.has_value();
        request.websocket_upgrade = c.websocket;
        // Admission holds either an answer or the admitted route. The outcome is the status as
        // text, or the route's operation.
        Admission admission = app_.admit(request);
        const std::string outcome = admission.answer ? std::to_string(admission.answer->status)
                                                     : admission.route->spec.operation;
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(guard_calls_, c.guard_calls);
    }
    EXPECT_EQ(handler_calls_, 0);
}

// No route declares HEAD; the 200 shows HEAD is routed to the GET route for the same path.
TEST_F(PipelineTest, HeadIsServedByGetRoutes) {
    EXPECT_EQ(send("HEAD", "/ok").status, 200);
}

}  // namespace
}  // namespace tc::http
