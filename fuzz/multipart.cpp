// The multipart reader, fed in chunks cut at random places. The first line of the input is
// a Content-Type value (its boundary is used when it has a valid one, else "XyZ"), the next
// two bytes seed the cuts, the rest is the body. Checks, besides "no crash": every way of
// cutting the body gives the same events (part headers, the content of each part, where it
// fails and why). Each chunk lives in its own heap block that is freed as soon as the reader
// asks for more, so a view kept past its chunk shows as a use after free.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace {

using tc::http::MultipartError;
using tc::http::MultipartEvent;
using tc::http::MultipartReader;

// Whole-body events with the content of each part joined, and the failure at the end.
std::string transcript(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
    std::string out;
    MultipartReader reader(boundary, 256);
    std::size_t from = 0;
    try {
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
            const std::size_t length = to - from;
            std::unique_ptr<char[]> chunk(new char[length + 1]);
            body.copy(chunk.get(), length, from);
            from = to;
            reader.feed(std::string_view(chunk.get(), length));
            for (;;) {
                const MultipartEvent event = reader.next();
                if (event.kind == MultipartEvent::Kind::need_more) break;
                switch (event.kind) {
                    case MultipartEvent::Kind::part_begin:
                        out += "\n<begin ";
                        out += event.part->name;
                        out += event.part->filename ? " file=" + *event.part->filename : std::string(" field");
                        out += " type=" + event.part->content_type + ">";
                        break;
                    case MultipartEvent::Kind::part_data:
                        if (event.data.empty()) std::abort();  // an empty piece is no event
                        out += event.data;
                        break;
                    case MultipartEvent::Kind::part_end: out += "<end>"; break;
                    case MultipartEvent::Kind::body_end: out += "<body end>"; break;
                    default: break;
                }
            }
        }
        reader.finish();
        out += "<ok>";
    } catch (const MultipartError& error) {
        out += "<error ";
        out += error.what();
        out += ">";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos || line_end > 200 || input.size() < line_end + 3) return 0;
    std::string boundary = "XyZ";
    try {
        boundary = tc::http::multipart_boundary(input.substr(0, line_end));
        if (boundary.empty() || boundary.size() > 70) std::abort();
    } catch (const MultipartError&) {
    }
    std::uint32_t seed = static_cast<std::uint8_t>(input[line_end + 1]) << 8 | static_cast<std::uint8_t>(input[line_end + 2]);
    const std::string_view body = input.substr(line_end + 3);

    const std::string whole = transcript(boundary, body, {});
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < body.size() && i < 4096; ++i) every_byte.push_back(i);
    if (body.size() < 4096 && transcript(boundary, body, every_byte) != whole) std::abort();

    for (int round = 0; round < 4; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        for (;;) {
            seed = seed * 1103515245u + 12345u;
            at += 1 + (seed >> 16) % (round == 0 ? 3 : round == 1 ? 17 : 97);
            if (at >= body.size()) break;
            cuts.push_back(at);
        }
        if (transcript(boundary, body, cuts) != whole) std::abort();
    }
    return 0;
}
