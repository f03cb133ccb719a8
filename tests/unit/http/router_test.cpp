// Route matching: path parameters, registration order, 405 candidates, HEAD.
#include <cctype>

#include <gtest/gtest.h>

#include "http/router.hpp"

namespace tc::http {
namespace {

// Fills only method, path and operation, leaving the other RouteSpec members at their defaults.
// The guard test shows that such a route counts as guarded.
RouteSpec route(const char* method, const char* path, const char* operation) {
    RouteSpec spec;
    spec.method = method;
    spec.path = path;
    spec.operation = operation;
    return spec;
}

// Groups are checked in registration order and the first matching route wins, which is why
// special_thing is never reached. The optional catch-all group has an empty prefix and is added
// last, so only paths that nothing earlier claims can fall through to it.
Router make_router(bool with_catch_all) {
    Router router;
    router.add_group({"things", "/api/things", "things",
                      {route("GET", "", "list_things"), route("POST", "", "create_thing"),
                       route("GET", "/{id}", "get_thing"), route("DELETE", "/{id}", "delete_thing"),
                       // Never reached: the parameter route above takes the path first.
                       route("GET", "/special", "special_thing")}});
    router.add_group({"files", "/files", "", {route("GET", "/{path:path}", "get_file")}});
    router.add_group({"only", "/only", "", {route("POST", "", "post_only"), route("PUT", "", "put_only")}});
    if (with_catch_all) router.add_group({"spa", "", "", {route("GET", "/{full_path:path}", "serve_spa")}});
    return router;
}

struct MatchCase {
    const char* method;
    const char* path;
    // "operation", "operation name=value", "405 METHOD" or "none".
    const char* expected;
};

// A matched route is reported with its parameters. Otherwise path_only holds a route whose path
// matched under another method, shown as "405" with that route's method. With neither, the result
// is "none".
std::string describe(const RouteMatch& match) {
    if (match.route != nullptr) {
        std::string out = match.route->spec.operation;
        for (const auto& [name, value] : match.params) out += " " + name + "=" + value;
        return out;
    }
    if (match.path_only != nullptr) return "405 " + match.path_only->spec.method;
    return "none";
}

class RouterTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouterTest, WithoutCatchAll) {
    // Built once for all cases of the suite, since matching does not change the router.
    static const Router router = make_router(false);
    EXPECT_EQ(describe(router.match(GetParam().method, GetParam().path)), GetParam().expected);
}

// "GET /api/things//42" is named GET_api_things__42: each character other than a letter or a
// digit becomes "_", so the path stays readable and distinct cases keep distinct names.
std::string match_case_name(const ::testing::TestParamInfo<MatchCase>& info) {
    std::string name = info.param.method;
    // The cast to unsigned char is needed because std::isalnum is undefined for negative char
    // values.
    for (const char c : std::string(info.param.path)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Matching is exact and case-sensitive. A plain parameter takes one non-empty segment, so "//42"
// and "/42/more" fail. A ":path" parameter takes the rest, slashes included and possibly empty,
// but still needs the slash after the prefix ("/files" fails). HEAD falls back to a GET route.
// "/only" has no GET, so HEAD gets 405 naming its first route, POST.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(MatchCase{"GET", "/api/things", "list_things"},
                      MatchCase{"POST", "/api/things", "create_thing"},
                      MatchCase{"HEAD", "/api/things", "list_things"},
                      MatchCase{"GET", "/api/things/", "none"},  // a trailing slash is another path
                      MatchCase{"POST", "/api/things/", "none"},
                      MatchCase{"GET", "/API/things", "none"},
                      MatchCase{"GET", "/api/things/42", "get_thing id=42"},
                      MatchCase{"GET", "/api/things/special", "get_thing id=special"},
                      MatchCase{"DELETE", "/api/things/42", "delete_thing id=42"},
                      MatchCase{"PATCH", "/api/things/42", "405 GET"},  // the first path-only route
                      MatchCase{"GET", "/api/things/42/more", "none"},
                      MatchCase{"GET", "/api/things//42", "none"},
                      MatchCase{"GET", "/files/a/b/c.txt", "get_file path=a/b/c.txt"},
                      MatchCase{"GET", "/files/a//b/", "get_file path=a//b/"},
                      MatchCase{"GET", "/files/", "get_file path="},
                      MatchCase{"GET", "/files", "none"},
                      MatchCase{"POST", "/files/x", "405 GET"},
                      MatchCase{"POST", "/only", "post_only"},
                      MatchCase{"PUT", "/only", "put_only"},
                      MatchCase{"DELETE", "/only", "405 POST"},
                      MatchCase{"HEAD", "/only", "405 POST"},
                      MatchCase{"GET", "/", "none"}),
    match_case_name);

class CatchAllRouterTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(CatchAllRouterTest, CatchAllTakesEveryGet) {
    static const Router router = make_router(true);
    EXPECT_EQ(describe(router.match(GetParam().method, GetParam().path)), GetParam().expected);
}

// The catch-all takes any GET not claimed earlier, "/" included with an empty full_path, while
// earlier groups still win (get_thing). Because its path matches everything, a POST to an unknown
// path becomes 405 GET. "/only" still reports POST, since its own routes come first.
INSTANTIATE_TEST_SUITE_P(
    Table, CatchAllRouterTest,
    ::testing::Values(MatchCase{"GET", "/", "serve_spa full_path="},
                      MatchCase{"GET", "/a/b/", "serve_spa full_path=a/b/"},
                      MatchCase{"GET", "/api/things/", "serve_spa full_path=api/things/"},
                      MatchCase{"GET", "/api/things/42", "get_thing id=42"},
                      MatchCase{"HEAD", "/settings", "serve_spa full_path=settings"},
                      MatchCase{"POST", "/nowhere", "405 GET"},
                      MatchCase{"POST", "/api/things/", "405 GET"},
                      MatchCase{"DELETE", "/only", "405 POST"}),
    match_case_name);

// routes() lists every route, the unreachable one included, in registration order. full_path joins
// prefix and path, so an empty path yields the prefix alone.
TEST(RouterRoutes, KeepRegistrationOrderAndFullPaths) {
    Router router = make_router(true);
    std::vector<std::string> paths;
    for (const auto& r : router.routes()) paths.push_back(r.spec.method + " " + r.full_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/things", "POST /api/things", "GET /api/things/{id}",
                                               "DELETE /api/things/{id}", "GET /api/things/special",
                                               "GET /files/{path:path}", "POST /only", "PUT /only",
                                               "GET /{full_path:path}"}));
    EXPECT_EQ(router.routes().front().tag, "things");
}

TEST(RouterRoutes, GuardOnlyOnGuardedRoutes) {
    Router router;
    RouteSpec open = route("GET", "/open", "open");
    open.guarded = false;
    // The second add_group argument is a guard, attached only to routes whose guarded flag is set.
    // "open" cleared the flag and so gets an empty guard.
    router.add_group({"g", "/g", "", {open, route("GET", "/closed", "closed")}}, [](const Request&) {});
    EXPECT_FALSE(router.routes()[0].guard);
    EXPECT_TRUE(router.routes()[1].guard);
}

}  // namespace
}  // namespace tc::http
