#pragma once
// A streaming reader of multipart/form-data bodies. The caller feeds the body in chunks
// of any size and pulls events; file data is handed out as views into the fed chunk, so
// an upload of any size costs no more memory than one part header block plus one
// boundary line. The caller feeds the next chunk only once it has pulled every event of
// the current one, which is where a slow consumer holds the upload back.
//
//     MultipartReader reader(multipart_boundary(content_type));
//     for each chunk:
//         reader.feed(chunk);
//         while ((event = reader.next()).kind != MultipartEvent::Kind::need_more) ...
//     reader.finish();
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tc::http {

// A body, boundary or part header that breaks the format; the text says what.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The boundary of a `multipart/form-data; boundary=...` Content-Type. Throws
// MultipartError for another media type, a missing boundary or one that breaks the
// format's rules (1 to 70 characters of a fixed set, not ending in a blank).
std::string multipart_boundary(std::string_view content_type);

struct MultipartPart {
    Headers headers;
    std::string name;                     // the form field's name
    std::optional<std::string> filename;  // present for a file part; `filename*` wins
    std::string content_type;             // empty when the part does not say
};

struct MultipartEvent {
    enum class Kind {
        need_more,   // the fed chunk is used up: feed the next one (or finish)
        part_begin,  // `part` holds the new part's headers
        part_data,   // `data` is the next piece of the current part's content
        part_end,
        body_end,    // the final boundary was read; the rest of the body is ignored
    };
    Kind kind = Kind::need_more;
    std::string_view data;               // valid until the next call to next() or feed()
    const MultipartPart* part = nullptr;  // valid until the next part begins
};

class MultipartReader {
public:
    static constexpr std::size_t DEFAULT_MAX_HEADER_BYTES = 16 * 1024;

    explicit MultipartReader(std::string_view boundary, std::size_t max_header_bytes = DEFAULT_MAX_HEADER_BYTES);

    // Hands over the next chunk, which must stay alive until next() gives need_more (events
    // are views into it). The previous one must be used up.
    void feed(std::string_view chunk);
    // The next event of the fed input. Throws MultipartError for a malformed body.
    MultipartEvent next();
    // The body has ended: throws MultipartError unless the final boundary was read.
    void finish() const;
    bool done() const { return state_ == State::epilogue; }

private:
    enum class State { preamble, boundary_line, part_headers, part_body, epilogue, failed };

    MultipartEvent scan_for_delimiter(bool emit_data);
    MultipartEvent read_boundary_line();
    MultipartEvent read_part_headers();
    MultipartEvent on_delimiter();
    void parse_part_headers(std::string_view block);
    [[noreturn]] void fail(const std::string& message);

    std::string delimiter_;  // CR LF "--" boundary
    std::size_t max_header_bytes_;
    State state_ = State::preamble;
    std::string_view input_;
    // Bytes at the end of the previous chunk that begin like a delimiter, held back
    // until the next chunk says whether they are one.
    std::string held_;
    std::string released_;  // held bytes that proved to be content, handed out as data
    bool after_dash_ = false;  // boundary line: one "-" of the closing "--" seen
    bool after_cr_ = false;    // boundary line: its CR seen
    std::string header_block_;
    MultipartPart part_;
    std::string failure_;
};

}  // namespace tc::http
