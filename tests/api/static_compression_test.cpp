// The web interface's files compressed ahead of time: which copy a request gets, and that
// ranges, HEAD, validators and stale copies stay right.
#include <gtest/gtest.h>

#include <set>

#include "shared_server.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;

// Each body differs from the others, so a response body alone tells which file was sent.
const std::string kScript = "export const greeting = 'hello, hello, hello';\n";
const std::string kScriptBr = "BR:app-1.js";
const std::string kScriptGz = "GZ:app-1.js";
const std::string kPage = "<!doctype html><title>ui</title>";

// The copy's time is set equal to the original's, which the stale case below shows is the oldest
// time at which a copy is still used.
void write_copy(const fs::path& original, const std::string& suffix, const std::string& content) {
    const fs::path copy = original.string() + suffix;
    write_file(copy, content);
    // As old as the file itself: the oldest a copy may be and still count.
    fs::last_write_time(copy, fs::last_write_time(original));
}

// The tree covers each situation: app-1.js and index.html have both copies, only-gz.css has only
// gzip, plain.svg has none, and stale.js has a brotli copy one hour older than the file.
struct CompressedStatic {
    static ServerOptions options() {
        return ServerOptions().with_private_binary([](const fs::path& dir) {
            const fs::path root = dir / "static";
            write_file(root / "assets" / "app-1.js", kScript);
            write_copy(root / "assets" / "app-1.js", ".br", kScriptBr);
            write_copy(root / "assets" / "app-1.js", ".gz", kScriptGz);
            write_file(root / "index.html", kPage);
            write_copy(root / "index.html", ".br", "BR:index");
            write_copy(root / "index.html", ".gz", "GZ:index");
            write_file(root / "assets" / "only-gz.css", "body{margin:0}");
            write_copy(root / "assets" / "only-gz.css", ".gz", "GZ:css");
            write_file(root / "assets" / "plain.svg", "<svg/>");
            write_file(root / "assets" / "stale.js", "fresh build");
            write_file(root / "assets" / "stale.js.br", "BR:stale");
            fs::last_write_time(root / "assets" / "stale.js.br",
                                fs::last_write_time(root / "assets" / "stale.js") - std::chrono::hours(1));
        });
    }
};
using StaticCompressionTest = SharedServerTest<CompressedStatic>;

HttpResponse get(std::uint16_t port, const std::string& path, Headers headers = {}) {
    return http_get(port, path, std::move(headers));
}

// A missing header reads as "(none)", so absence can be expected with the same string comparison
// as a value.
std::string header_of(const HttpResponse& r, std::string_view name) { return r.header(name).value_or("(none)"); }

TEST_F(StaticCompressionTest, AcceptEncodingPicksTheCopy) {
    struct Case {
        std::optional<std::string> accept;
        std::string body;  // which file came
        std::string encoding;
    };
    // Worked cases: equal weights prefer br even when gzip is listed first; "br;q=0.5, gzip;q=0.9"
    // picks gzip by weight; in "br;q=0.2, identity" the unweighted identity (q=1) beats br, so the
    // plain file comes; "*" allows br; "identity;q=0" does not stop br.
    const std::vector<Case> cases{
        {"gzip, deflate, br, zstd", kScriptBr, "br"},
        {"br", kScriptBr, "br"},
        {"gzip", kScriptGz, "gzip"},
        {"x-gzip", kScriptGz, "gzip"},
        {"*", kScriptBr, "br"},
        {"br;q=0, gzip", kScriptGz, "gzip"},
        {"br;q=0.5, gzip;q=0.9", kScriptGz, "gzip"},
        {"br, gzip, identity;q=0", kScriptBr, "br"},
        {"br;q=0.2, identity", kScript, "(none)"},
        {"identity", kScript, "(none)"},
        {"br;q=0, gzip;q=0", kScript, "(none)"},
        {"*;q=0", kScript, "(none)"},
        {"deflate", kScript, "(none)"},
        {"", kScript, "(none)"},
        {std::nullopt, kScript, "(none)"},
        // Malformed or oversized: the file as it is.
        {"br;q=2", kScript, "(none)"},
        {"br;level=11", kScript, "(none)"},
        {"br gzip", kScript, "(none)"},
        {std::string(2000, ',') + "br", kScript, "(none)"},
    };
    std::set<std::string> tags_by_encoding[3];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept.value_or("(no header)"));
        Headers headers;
        if (c.accept) headers.emplace_back("Accept-Encoding", *c.accept);
        HttpResponse r = get(port(), "/static/assets/app-1.js", headers);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header_of(r, "Content-Encoding"), c.encoding);
        // The length must match whichever body was chosen, not the plain file's size.
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(header_of(r, "Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(header_of(r, "Vary"), "Accept-Encoding");  // also on the plain answer
        EXPECT_EQ(header_of(r, "Cache-Control"), "public, max-age=31536000, immutable");
        EXPECT_TRUE(r.has_header("Last-Modified"));
        tags_by_encoding[c.body == kScriptBr ? 0 : c.body == kScriptGz ? 1 : 2].insert(header_of(r, "ETag"));
    }
    // One tag per coding, and no two codings share one.
    std::set<std::string> all;
    // Each coding must keep one ETag across all its cases, and the three tags must differ, which
    // the union of size 3 shows.
    for (const auto& tags : tags_by_encoding) {
        EXPECT_EQ(tags.size(), 1u);
        all.insert(tags.begin(), tags.end());
    }
    EXPECT_EQ(all.size(), 3u);

    // Several Accept-Encoding fields are read as one list.
    HttpResponse split = get(port(), "/static/assets/app-1.js", {{"Accept-Encoding", "gzip"}, {"Accept-Encoding", "br"}});
    EXPECT_EQ(split.body, kScriptBr);
}

TEST_F(StaticCompressionTest, OnlyExistingAndFreshCopiesAreSent) {
    const Headers both{{"Accept-Encoding", "gzip, br"}};
    // With only a gzip copy, gzip is sent even though br is also accepted.
    HttpResponse css = get(port(), "/static/assets/only-gz.css", both);
    EXPECT_EQ(css.body, "GZ:css");
    EXPECT_EQ(header_of(css, "Content-Encoding"), "gzip");
    EXPECT_EQ(header_of(css, "Content-Type"), "text/css; charset=utf-8");

    // No copy: the file as it is, and nothing varies.
    HttpResponse svg = get(port(), "/static/assets/plain.svg", both);
    EXPECT_EQ(svg.body, "<svg/>");
    EXPECT_FALSE(svg.has_header("Content-Encoding"));
    EXPECT_FALSE(svg.has_header("Vary"));

    // A copy older than its file belongs to an earlier build: ignored, until it is renewed.
    const fs::path stale = server().binary_dir() / "static" / "assets" / "stale.js";
    HttpResponse old_copy = get(port(), "/static/assets/stale.js", both);
    EXPECT_EQ(old_copy.body, "fresh build");
    EXPECT_FALSE(old_copy.has_header("Content-Encoding"));
    EXPECT_FALSE(old_copy.has_header("Vary"));
    // Making the copy one second newer than its file makes it count on the next request, so
    // freshness is checked per request.
    fs::last_write_time(stale.string() + ".br", fs::last_write_time(stale) + std::chrono::seconds(1));
    HttpResponse renewed = get(port(), "/static/assets/stale.js", both);
    EXPECT_EQ(renewed.body, "BR:stale");
    EXPECT_EQ(header_of(renewed, "Content-Encoding"), "br");

    // The copies themselves stay plain files of their own.
    HttpResponse direct = get(port(), "/static/assets/app-1.js.br", both);
    EXPECT_EQ(direct.body, kScriptBr);
    EXPECT_FALSE(direct.has_header("Content-Encoding"));
}

// Every path outside the API, including the file's own path, gets the index page with its brotli
// copy and Cache-Control no-cache instead of the assets' immutable one.
TEST_F(StaticCompressionTest, IndexPageAtEveryPathOfTheInterface) {
    for (const char* path : {"/", "/settings", "/a/b", "/static/index.html"}) {
        SCOPED_TRACE(path);
        HttpResponse br = get(port(), path, {{"Accept-Encoding", "gzip, deflate, br"}});
        EXPECT_EQ(br.status, 200);
        EXPECT_EQ(br.body, "BR:index");
        EXPECT_EQ(header_of(br, "Content-Encoding"), "br");
        EXPECT_EQ(header_of(br, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(header_of(br, "Cache-Control"), "no-cache");
        EXPECT_EQ(header_of(br, "Vary"), "Accept-Encoding");
        HttpResponse plain = get(port(), path);
        EXPECT_EQ(plain.body, kPage);
        // The plain answer still carries Vary, because a brotli copy exists for the same path.
        EXPECT_EQ(header_of(plain, "Vary"), "Accept-Encoding");
    }
    // The catch-all's refusals are not pages.
    EXPECT_EQ(get(port(), "/api/nothing", {{"Accept-Encoding", "br"}}).status, 404);
}

TEST_F(StaticCompressionTest, HeadAnswersAsGetWithoutBody) {
    HttpRequest head("HEAD", "/static/assets/app-1.js");
    head.header("Accept-Encoding", "br");
    HttpRequest next("GET", "/health");
    // Body bytes after the HEAD answer would break the second answer on the connection.
    auto answers = http_keep_alive(port(), {head, next});
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "");
    EXPECT_EQ(header_of(answers[0], "Content-Encoding"), "br");
    // Content-Length is that of the brotli copy a GET would have sent, though the body is empty.
    EXPECT_EQ(header_of(answers[0], "Content-Length"), std::to_string(kScriptBr.size()));
    EXPECT_EQ(header_of(answers[0], "Vary"), "Accept-Encoding");
    EXPECT_EQ(answers[1].json(), (Json{{"status", "healthy"}}));
}

TEST_F(StaticCompressionTest, RangesComeFromThePlainFile) {
    const std::string path = "/static/assets/app-1.js";
    HttpResponse whole = get(port(), path);
    const std::string plain_tag = header_of(whole, "ETag");

    // Bytes 7 to 11 are inclusive, so five bytes of the plain text, "const", come back even though
    // br and gzip are accepted.
    HttpResponse part = get(port(), path, {{"Accept-Encoding", "br, gzip"}, {"Range", "bytes=7-11"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, kScript.substr(7, 5));
    // The total after the slash is the plain file's size, not a copy's.
    EXPECT_EQ(header_of(part, "Content-Range"), "bytes 7-11/" + std::to_string(kScript.size()));
    EXPECT_FALSE(part.has_header("Content-Encoding"));
    EXPECT_EQ(header_of(part, "Vary"), "Accept-Encoding");
    // The partial answer carries the plain file's tag, since those are the bytes it holds.
    EXPECT_EQ(header_of(part, "ETag"), plain_tag);

    // If-Range: the range only while the validator still names these bytes.
    struct Case {
        std::string if_range;
        int status;
    };
    // A Range request is answered from the plain file, so If-Range holds only for the plain tag or
    // its Last-Modified date; the br tag, a weak tag, another tag, an older date or text that is
    // no validator fall back to the whole file.
    const std::vector<Case> cases{
        {plain_tag, 206},
        {header_of(whole, "Last-Modified"), 206},
        {header_of(get(port(), path, {{"Accept-Encoding", "br"}}), "ETag"), 200},  // another coding's bytes
        {"W/" + plain_tag, 200},
        {"\"something-else\"", 200},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
        {"not a validator", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.if_range);
        HttpResponse r = get(port(), path, {{"Accept-Encoding", "br"}, {"Range", "bytes=0-3"}, {"If-Range", c.if_range}});
        EXPECT_EQ(r.status, c.status);
        // When the range is dropped the whole plain file comes, still without Content-Encoding,
        // although br is accepted.
        EXPECT_EQ(r.body, c.status == 206 ? kScript.substr(0, 4) : kScript);
        EXPECT_FALSE(r.has_header("Content-Encoding"));
    }
}

TEST_F(StaticCompressionTest, ValidatorsAnswerNotModifiedPerCoding) {
    const std::string path = "/static/assets/app-1.js";
    HttpResponse br = get(port(), path, {{"Accept-Encoding", "br"}});
    const std::string br_tag = header_of(br, "ETag");

    // The weak form of the tag inside a list still matches, giving 304 with the same ETag, Vary
    // and Cache-Control as the full answer.
    HttpResponse again = get(port(), path, {{"Accept-Encoding", "br"}, {"If-None-Match", "\"x\", W/" + br_tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(header_of(again, "ETag"), br_tag);
    EXPECT_EQ(header_of(again, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header_of(again, "Cache-Control"), "public, max-age=31536000, immutable");

    // The same tag does not stand for the gzip bytes.
    HttpResponse gzip = get(port(), path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", br_tag}});
    EXPECT_EQ(gzip.status, 200);
    EXPECT_EQ(gzip.body, kScriptGz);

    // By date, only without If-None-Match.
    const std::string date = header_of(br, "Last-Modified");
    // The Last-Modified date itself gives 304; an older date, a garbage date, or any If-None-Match
    // present makes the date count for nothing and the answer is 200.
    EXPECT_EQ(get(port(), path, {{"Accept-Encoding", "br"}, {"If-Modified-Since", date}}).status, 304);
    EXPECT_EQ(get(port(), path, {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
    EXPECT_EQ(get(port(), path, {{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}}).status, 200);
    EXPECT_EQ(get(port(), path, {{"If-Modified-Since", "garbage"}}).status, 200);

    // The index page served at an interface path is revalidated by its own tag in the same way.
    HttpResponse page = get(port(), "/settings", {{"Accept-Encoding", "br"}});
    EXPECT_EQ(get(port(), "/settings", {{"Accept-Encoding", "br"}, {"If-None-Match", header_of(page, "ETag")}}).status,
              304);
}

}  // namespace
}  // namespace tc::api_test
