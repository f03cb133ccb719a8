#pragma once
// Single byte ranges of a file, for resumable downloads: the `Range` request header read
// against the file's size, and the `Content-Range` text of the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tc::http {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};

struct RangeDecision {
    enum class Kind {
        whole,          // no usable single byte range: answer 200 with the whole file
        partial,        // answer 206 with `range`
        unsatisfiable,  // answer 416 with `Content-Range: bytes */<size>`
    };
    Kind kind = Kind::whole;
    ByteRange range;
};

// `bytes=a-b`, `bytes=a-` or `bytes=-n`. An absent header, another unit, several ranges,
// a malformed header and an empty file all give `whole`; a start past the end or a
// suffix of length 0 gives `unsatisfiable`; an end past the file is cut to its end.
RangeDecision decide_byte_range(std::optional<std::string_view> range_header, std::uint64_t size);

// "bytes <first>-<last>/<size>" for a 206 answer.
std::string content_range(const ByteRange& range, std::uint64_t size);

// "bytes */<size>" for a 416 answer.
std::string unsatisfiable_content_range(std::uint64_t size);

}  // namespace tc::http
