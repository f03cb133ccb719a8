// Which route answers which request: the fixed routes, the catch-all's refusals and
// fallback, 405 for other methods, HEAD, and the web interface's static files.
#include <gtest/gtest.h>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;

const Json kFallback = Json{{"message", "Tarnwick Configuration API"}, {"version", "1.0.0"}, {"docs", "/docs"}};

void expect_fallback(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    Json body = r.json();
    EXPECT_EQ(body, kFallback);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"message", "version", "docs"}));
}

void expect_detail(const HttpResponse& r, int status, const std::string& detail) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.json(), (Json{{"detail", detail}}));
}

// Runs from a private directory with nothing beside it, so a web interface placed beside
// the build's binary cannot change these answers.
struct NoStaticDir {
    static ServerOptions options() { return ServerOptions().with_private_binary(); }
};
using RoutingTest = SharedServerTest<NoStaticDir>;

TEST_F(RoutingTest, FixedRoutesAndCatchAllRefusals) {
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string detail;  // empty: checked separately
    };
    const std::vector<Case> cases{
        {"GET", "/api/nothing-here", 404, "Not found"},
        {"GET", "/api/auth", 404, "Not found"},  // POST only: the catch-all takes the GET
        {"GET", "/api/", 404, "Not found"},
        {"GET", "/healthz", 404, "Not found"},
        {"GET", "/health/x", 404, "Not found"},
        {"GET", "/docsearch", 404, "Not found"},
        {"GET", "/openapi.jsonx", 404, "Not found"},
        {"GET", "/static/app.js", 404, "Not found"},  // no static directory at start
        {"POST", "/nowhere", 405, "Method Not Allowed"},
        {"POST", "/api/auth/", 405, "Method Not Allowed"},
        {"PUT", "/health", 405, "Method Not Allowed"},
        {"DELETE", "/api/auth", 405, "Method Not Allowed"},
        {"POST", "/", 405, "Method Not Allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        HttpRequest request(c.method, c.path);
        if (c.method != "GET") request.body = "";
        HttpResponse r = http(port(), request);
        expect_detail(r, c.status, c.detail);
        if (c.status == 405) {
            // The catch-all claims every path for GET; /api/auth itself is POST.
            EXPECT_EQ(r.header("Allow").value_or(""), c.path == "/api/auth" ? "POST" : "GET");
        }
    }
}

TEST_F(RoutingTest, HealthAndFallbackPages) {
    HttpResponse health = http_get(port(), "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"healthy"})");

    for (const char* path : {"/", "/api", "/settings", "/some/deep/page", "/apix", "/index.html"}) {
        SCOPED_TRACE(path);
        expect_fallback(http_get(port(), path));
    }
}

TEST_F(RoutingTest, HeadSendsHeadersWithoutBody) {
    // If the HEAD answer carried body bytes, the second answer on the connection would not parse.
    auto answers = http_keep_alive(port(), {HttpRequest("HEAD", "/health"), HttpRequest("GET", "/health")});
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].header("Content-Length").value_or(""), "20");
    EXPECT_EQ(answers[0].body, "");
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, R"({"status":"healthy"})");
}

TEST_F(RoutingTest, QueryStringDoesNotChangeTheRoute) {
    EXPECT_EQ(http_get(port(), "/health?probe=1").json(), (Json{{"status", "healthy"}}));
    expect_detail(http_get(port(), "/api/nothing?x=1"), 404, "Not found");
}

// A static directory created after start: not served under /static, but its index.html
// is sent by the catch-all from then on.
TEST(StaticDirectory, CreatedAfterStart) {
    ServerProcess server(ServerOptions().with_private_binary());
    server.start();
    fs::path static_dir = server.binary_dir() / "static";
    write_file(static_dir / "index.html", "<!doctype html><title>late</title>");
    write_file(static_dir / "app.js", "console.log(1);");

    expect_detail(http_get(server.port(), "/static/app.js"), 404, "Not found");
    HttpResponse page = http_get(server.port(), "/settings");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<!doctype html><title>late</title>");
    EXPECT_EQ(page.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
}

struct WithStaticDir {
    static ServerOptions options() {
        return ServerOptions().with_private_binary([](const fs::path& dir) {
            write_file(dir / "static" / "assets" / "app-1a2b.js", "export const x = 1;\n");
            write_file(dir / "static" / "style.css", "body{}");
            write_file(dir / "secret.txt", "outside the static directory");
            fs::create_symlink("../secret.txt", dir / "static" / "link-out.txt");
        });
    }
};
using StaticFilesTest = SharedServerTest<WithStaticDir>;

// index.html is looked for anew at each request: first absent, then present.
TEST_F(StaticFilesTest, CatchAllFollowsIndexHtml) {
    for (const char* path : {"/", "/settings"}) {
        SCOPED_TRACE(path);
        expect_fallback(http_get(port(), path));
    }

    fs::path index = server().binary_dir() / "static" / "index.html";
    write_file(index, "<html>ui</html>");
    for (const char* path : {"/", "/settings", "/a/b/c", "/api"}) {
        SCOPED_TRACE(path);
        HttpResponse page = http_get(port(), path);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, "<html>ui</html>");
        EXPECT_EQ(page.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
        EXPECT_EQ(page.header("Cache-Control").value_or(""), "no-cache");
    }
    // The reserved prefixes stay refused even with a page to send.
    expect_detail(http_get(port(), "/api/nothing"), 404, "Not found");
    fs::remove(index);
    expect_fallback(http_get(port(), "/settings"));
}

// Hashed names under assets/ never change: kept for a year. Other files are checked each time.
TEST_F(StaticFilesTest, CacheLifetimeFollowsHashedNames) {
    EXPECT_EQ(http_get(port(), "/static/assets/app-1a2b.js").header("Cache-Control").value_or(""),
              "public, max-age=31536000, immutable");
    EXPECT_EQ(http_get(port(), "/static/style.css").header("Cache-Control").value_or(""), "no-cache");
    fs::path index = server().binary_dir() / "static" / "index.html";
    write_file(index, "<html>ui</html>");
    EXPECT_EQ(http_get(port(), "/static/index.html").header("Cache-Control").value_or(""), "no-cache");
    fs::remove(index);
    // The JSON fallback is an API answer, not a page: no cache lifetime of the interface.
    EXPECT_FALSE(http_get(port(), "/").header("Cache-Control").has_value());
}

TEST_F(StaticFilesTest, ServesFilesBelowStaticOnly) {
    HttpResponse script = http_get(port(), "/static/assets/app-1a2b.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, "export const x = 1;\n");
    EXPECT_EQ(script.header("Content-Type").value_or("").rfind("text/javascript", 0), 0u);
    EXPECT_EQ(http_get(port(), "/static/style.css").header("Content-Type").value_or("").rfind("text/css", 0), 0u);

    HttpResponse head = http(port(), HttpRequest("HEAD", "/static/style.css"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length").value_or(""), "6");

    for (const char* path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
                             "/static/assets/../../secret.txt", "/static/link-out.txt", "/static/missing.js",
                             "/static/assets", "/static//etc/passwd"}) {
        SCOPED_TRACE(path);
        HttpResponse r = http_get(port(), path);
        EXPECT_GE(r.status, 400);
        EXPECT_LT(r.status, 500);
        EXPECT_EQ(r.body.find("outside the static directory"), std::string::npos);
        EXPECT_EQ(r.body.find("root:"), std::string::npos);
    }
}

}  // namespace
}  // namespace tc::api_test
