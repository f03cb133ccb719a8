/*
 * Tests a streaming multipart/form-data reader. The caller hands it chunks with feed(), pulls
 * part_begin, part_data, part_end and body_end events with next() until need_more, and then calls
 * finish(). Failures are thrown as MultipartError with a fixed message. Transcript turns events
 * into text and joins data pieces, so each body case can be cut at every position, and byte by
 * byte, and must still give identical events and the same error. The file also tests boundary
 * extraction from a Content-Type value and the header-parameter parser, including percent-encoded
 * extended values.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "http/header_parameters.hpp"

namespace tc::http {
namespace {

using EventKind = MultipartEvent::Kind;

// Events as text, with adjacent data pieces joined, so that any way of cutting the body
// into chunks must give the same list.
struct Transcript {
    // One text per event, in order of arrival.
    std::vector<std::string> events;
    // The MultipartError message; it stays empty when no error was thrown.
    std::string error;

    void pull(MultipartReader& reader) {
        // Drains events until the reader asks for more; need_more itself is never recorded.
        for (auto event = reader.next(); event.kind != EventKind::need_more; event = reader.next()) record(event);
    }
    void record(const MultipartEvent& event) {
        switch (event.kind) {
            case EventKind::part_begin:
                events.push_back("begin " + event.part->name + " file=" + event.part->filename.value_or("<none>") +
                                 " type=" + event.part->content_type);
                break;
            case EventKind::part_data:
                // The reader must never hand out an empty data piece.
                ASSERT_FALSE(event.data.empty());
                // Consecutive data pieces are joined, so "Hel" then "lo" both land in
                // "data:Hello". A part_begin or end between them starts a new entry, which keeps
                // the data of different parts apart.
                if (!events.empty() && events.back().starts_with("data:")) {
                    events.back() += event.data;
                } else {
                    events.push_back("data:" + std::string(event.data));
                }
                break;
            case EventKind::part_end:
                events.push_back("end");
                break;
            case EventKind::body_end:
                events.push_back("body end");
                break;
            case EventKind::need_more:
                break;
        }
    }
};

// The cuts are ascending offsets into the body. Each slice is fed and then drained, the tail is
// fed last, and finish() checks for the final boundary. Events recorded before a throw stay in the
// transcript, and the caller's body must outlive the reader.
Transcript read_in_chunks(std::string_view body, const std::vector<std::size_t>& cuts, std::size_t max_header = 16384) {
    Transcript transcript;
    try {
        // "XyZ" matches the delimiter that part() writes.
        MultipartReader reader("XyZ", max_header);
        std::size_t start = 0;
        for (std::size_t cut : cuts) {
            // A cut at 0 feeds an empty first chunk, and a cut at the body size leaves an empty
            // tail.
            reader.feed(body.substr(start, cut - start));
            transcript.pull(reader);
            start = cut;
        }
        reader.feed(body.substr(start));
        transcript.pull(reader);
        // This throws when the final boundary never arrived, giving the "ends before its final
        // boundary" cases.
        reader.finish();
    } catch (const MultipartError& error) {
        transcript.error = error.what();
    }
    return transcript;
}

struct BodyCase {
    std::string label;
    std::string body;
    std::vector<std::string> events;
    std::string error;  // empty when the body is well formed
};

// Builds one part as "--XyZ", CRLF, the disposition header, the extra headers and a blank line,
// then the content and a CRLF. Extra headers must carry their own CRLF, and the closing CRLF
// belongs to the next delimiter, not to the content.
std::string part(std::string_view disposition, std::string_view content, std::string_view extra_headers = "") {
    return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n" + std::string(extra_headers) +
           "\r\n" + std::string(content) + "\r\n";
}

const std::vector<BodyCase>& body_cases() {
    // These cases cover content that resembles a delimiter (including "--xyz", since matching is
    // case-sensitive) and blanks after a boundary. They also cover folded headers, filename*
    // taking precedence over filename, an unusable filename* falling back to filename, and an
    // empty filename staying empty rather than absent.
    static const std::vector<BodyCase> cases = {
        {"field and file with preamble and epilogue",
         "preamble\r\n--Xy not a boundary\r\n" + part("name=\"title\"", "Hello") +
             part("name=\"file\"; filename=\"a.txt\"", "line 1\r\nline 2\r\n", "Content-Type: text/plain\r\n") +
             "--XyZ--\r\nepilogue --XyZ\r\n",
         {"begin title file=<none> type=", "data:Hello", "end", "begin file file=a.txt type=text/plain",
          "data:line 1\r\nline 2\r\n", "end", "body end"}},
        {"content that looks like the start of a boundary",
         part("name=\"f\"", "a\r\n--Xy\r\n-\r\r\n--X\r\n--xyz\n--XyZ\r") + "--XyZ--",
         {"begin f file=<none> type=", "data:a\r\n--Xy\r\n-\r\r\n--X\r\n--xyz\n--XyZ\r", "end", "body end"}},
        {"empty content, padding after boundaries, folded header",
         "--XyZ \t\r\nContent-Disposition: form-data;\r\n name=\"empty\"\r\n\r\n\r\n--XyZ\r\n"
         "content-disposition: FORM-DATA; NAME=\"x\"\r\n\r\n\r\n\r\n--XyZ--",
         {"begin empty file=<none> type=", "end", "begin x file=<none> type=", "data:\r\n", "end", "body end"}},
        {"file names: escapes, UTF-8, filename* wins, unusable filename* ignored",
         part(R"(name="a \"q\" \\"; filename="Grüße \"x\".txt")", "1") +
             part("name=\"b\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "2") +
             part("filename*=utf-8''only.txt; name=c", "3") +
             part("name=\"d\"; filename=\"fallback.txt\"; filename*=KOI8-R''%C1", "4") +
             part("name=\"e\"; filename=\"\"", "5") + "--XyZ--",
         {"begin a \"q\" \\ file=Grüße \"x\".txt type=", "data:1", "end", "begin b file=€ rates.txt type=", "data:2",
          "end", "begin c file=only.txt type=", "data:3", "end", "begin d file=fallback.txt type=", "data:4", "end",
          "begin e file= type=", "data:5", "end", "body end"}},
        {"missing final boundary", part("name=\"f\"", "data"), {"begin f file=<none> type=", "data:data"},
         "Multipart body ends before its final boundary"},
        {"body cut inside content", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--X",
         {"begin f file=<none> type=", "data:abc"}, "Multipart body ends before its final boundary"},
        {"no boundary at all", "just text", {}, "Multipart body ends before its final boundary"},
        {"empty body", "", {}, "Multipart body ends before its final boundary"},
        {"boundary followed by other text", "--XyZabc\r\n", {}, "Malformed multipart boundary line"},
        {"bare line feed after boundary", "--XyZ\n", {}, "Malformed multipart boundary line"},
        {"header line without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--", {},
         "Malformed multipart part header line"},
        {"part without headers", "--XyZ\r\n\r\nx\r\n--XyZ--", {},
         "Multipart part has no valid form-data Content-Disposition header"},
        {"part with another disposition", "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--XyZ--", {},
         "Multipart part has no valid form-data Content-Disposition header"},
        {"unclosed quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--", {},
         "Multipart part has no valid form-data Content-Disposition header"},
        {"part without name", "--XyZ\r\nContent-Disposition: form-data; filename=a\r\n\r\nx\r\n--XyZ--", {},
         "Multipart part has no field name"},
        {"header block over its limit",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Long: " + std::string(200, 'v') + "\r\n\r\nx\r\n--XyZ--",
         {}, "Multipart part header exceeds 100 bytes"},
    };
    return cases;
}

// Only the overlong-header case lowers the header limit to 100, which matches its expected
// message.
std::size_t header_limit_for(const BodyCase& c) { return c.label == "header block over its limit" ? 100 : 16384; }

TEST(MultipartReader, EveryWayOfCuttingTheBodyGivesTheSameEvents) {
    for (const auto& c : body_cases()) {
        SCOPED_TRACE(c.label);
        const std::size_t limit = header_limit_for(c);
        Transcript whole = read_in_chunks(c.body, {}, limit);
        EXPECT_EQ(whole.events, c.events);
        EXPECT_EQ(whole.error, c.error);
        // Cuts run from 0 to the full size inclusive, so empty first and last chunks are tried
        // too.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            Transcript split = read_in_chunks(c.body, {cut}, limit);
            // ASSERT stops at the first failing cut instead of reporting every later one.
            ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
            ASSERT_EQ(split.error, whole.error) << "cut at " << cut;
        }
        std::vector<std::size_t> every_byte;
        // Cuts at 1 to size-1 put each byte in its own chunk; an empty or one-byte body gets no
        // cuts.
        for (std::size_t i = 1; i < c.body.size(); ++i) every_byte.push_back(i);
        Transcript bytewise = read_in_chunks(c.body, every_byte, limit);
        EXPECT_EQ(bytewise.events, whole.events);
        EXPECT_EQ(bytewise.error, whole.error);
    }
}

// A single feed holds the whole 100000-byte file, and every data view must lie inside the caller's
// string, so the content is handed out without a copy.
TEST(MultipartReader, HandsOutFileDataAsViewsIntoTheFedChunk) {
    const std::string body = part("name=\"file\"; filename=\"big.bin\"", std::string(100000, 'z')) + "--XyZ--";
    MultipartReader reader("XyZ");
    reader.feed(body);
    std::size_t bytes = 0;
    for (auto event = reader.next(); event.kind != EventKind::need_more; event = reader.next()) {
        if (event.kind != EventKind::part_data) continue;
        EXPECT_GE(event.data.data(), body.data());
        EXPECT_LE(event.data.data() + event.data.size(), body.data() + body.size());
        bytes += event.data.size();
    }
    EXPECT_EQ(bytes, 100000u);
    // done() is true once the final boundary has been read.
    EXPECT_TRUE(reader.done());
}

// The header limit is enforced while header bytes arrive, not once the header block ends.
TEST(MultipartReader, RefusesAnOverlongHeaderWithoutReadingToItsEnd) {
    MultipartReader reader("XyZ");
    reader.feed("--XyZ\r\nContent-Disposition: form-data; name=a\r\n");
    // The header block is still open, so the reader waits for more.
    EXPECT_EQ(reader.next().kind, EventKind::need_more);
    const std::string filler(4096, 'h');
    std::size_t fed = 0;
    EXPECT_THROW(
        {
            for (;;) {
                reader.feed(filler);
                fed += filler.size();
                // The throw may come from feed() or from next(); either ends the endless loop.
                while (reader.next().kind != EventKind::need_more) {
                }
            }
        },
        MultipartError);
    // At most one 4096-byte filler beyond the default limit is accepted before the error.
    EXPECT_LE(fed, MultipartReader::DEFAULT_MAX_HEADER_BYTES + filler.size());
    // After an error, each later call throws again instead of resuming.
    EXPECT_THROW(reader.next(), MultipartError);  // stays failed
}

TEST(MultipartReader, IgnoresWhateverFollowsTheFinalBoundary) {
    MultipartReader reader("XyZ");
    // The reader keeps a view of the chunk until next() asks for more: it must outlive that.
    const std::string body = part("name=a", "1") + "--XyZ--";
    reader.feed(body);
    while (reader.next().kind != EventKind::need_more) {
    }
    // Everything after "--XyZ--" is ignored, even a complete new part with a valid delimiter.
    reader.feed("\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--");
    EXPECT_EQ(reader.next().kind, EventKind::need_more);
    // finish() succeeds because the final boundary was already seen.
    EXPECT_NO_THROW(reader.finish());
}

TEST(MultipartBoundary, ComesFromAFormDataContentType) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk"),
              "----WebKitFormBoundary7MA4YWxk");
    // Type and parameter names match without regard to case, the empty parameter between ';' is
    // skipped, and a quoted boundary is unquoted.
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;charset=utf-8;BOUNDARY=\"a b:c\""), "a b:c");
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'b')), std::string(70, 'b'));
    // Boundaries of 1 to 70 characters are accepted. An empty or 71-character value, a trailing
    // blank or a CR is refused. An unclosed quote makes the whole value unparsable, so it reports
    // "not multipart/form-data".
    const std::pair<std::string, std::string> refused[] = {
        {"application/json", "Content-Type is not multipart/form-data"},
        {"multipart/mixed; boundary=x", "Content-Type is not multipart/form-data"},
        {"multipart/form-data", "Content-Type has no multipart boundary"},
        {"multipart/form-data; boundary=", "Content-Type has an invalid multipart boundary"},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), "Content-Type has an invalid multipart boundary"},
        {"multipart/form-data; boundary=\"ends with blank \"", "Content-Type has an invalid multipart boundary"},
        {"multipart/form-data; boundary=\"cr\rlf\"", "Content-Type has an invalid multipart boundary"},
        {"multipart/form-data; boundary=\"unclosed", "Content-Type is not multipart/form-data"},
    };
    for (const auto& [content_type, message] : refused) {
        try {
            multipart_boundary(content_type);
            // Reached only if no exception was thrown.
            ADD_FAILURE() << "accepted " << content_type;
        } catch (const MultipartError& error) {
            EXPECT_EQ(error.what(), message) << content_type;
        }
    }
}

TEST(HeaderParameters, ParsesTokensQuotedTextAndExtendedValues) {
    // Blanks around ';' and '=' are allowed, and parameter lookup ignores case. A quoted value
    // keeps ';' and an escaped quote, an unquoted value keeps its inner blank, and a trailing ';'
    // is accepted.
    auto parsed = parse_parameterized_value(R"(form-data ; Name = "a;b\"c" ;x=plain value ; )");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value, "form-data");
    ASSERT_EQ(parsed->parameters.size(), 2u);
    EXPECT_EQ(*parsed->parameter("name"), "a;b\"c");
    EXPECT_EQ(*parsed->parameter("x"), "plain value");
    // A parameter with no '=', an empty name, or text after a closing quote makes the whole value
    // fail.
    EXPECT_FALSE(parse_parameterized_value("form-data; name"));
    EXPECT_FALSE(parse_parameterized_value("form-data; =x"));
    EXPECT_FALSE(parse_parameterized_value("form-data; name=\"a\" junk"));

    // An extended value is charset'language'percent-bytes. The charset matches without regard to
    // case and the language is ignored. ISO-8859-1 bytes come back as UTF-8, so "%E9" gives "é".
    // Bad UTF-8, a cut or non-hex escape, an unknown charset or missing quotes give no value.
    const std::pair<std::string, std::optional<std::string>> extended[] = {
        {"UTF-8''%E2%82%AC%20x.txt", "€ x.txt"},
        {"utf-8'en'%e2%82%ac", "€"},
        {"ISO-8859-1''%E9t%E9", "été"},
        {"UTF-8''%FF", std::nullopt},     // not UTF-8
        {"UTF-8''%E2%8", std::nullopt},   // cut escape
        {"UTF-8''%G0", std::nullopt},     // not hexadecimal
        {"KOI8-R''abc", std::nullopt},    // unknown charset
        {"no-quotes", std::nullopt},
    };
    for (const auto& [text, expected] : extended) EXPECT_EQ(decode_extended_value(text), expected) << text;
}

}  // namespace
}  // namespace tc::http
