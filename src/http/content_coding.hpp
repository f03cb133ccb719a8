#pragma once
// Which content codings a client takes (the `Accept-Encoding` request header), and which
// of a file's precompressed copies to answer with.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tc::http {

enum class ContentCoding { identity, gzip, br };

// Weights in thousandths (q=0.5 is 500), the precision the header allows; -1 when the
// header does not name that coding.
struct AcceptedCodings {
    int br = -1;
    int gzip = -1;  // "x-gzip" counts as "gzip"
    int identity = -1;
    int any = -1;  // "*": every coding the header does not name
};

// Longer values, or values of more elements, are not read at all.
inline constexpr std::size_t MAX_ACCEPT_ENCODING_BYTES = 1024;
inline constexpr std::size_t MAX_ACCEPT_ENCODING_ELEMENTS = 32;

// Reads `coding [; q=weight]` elements separated by commas (blanks and empty elements
// allowed, names without regard to case, the first mention of a coding counts). A value
// that breaks that form or the bounds above gives nothing: the caller then sends the file
// as it is.
std::optional<AcceptedCodings> parse_accept_encoding(std::string_view value);

// The coding to answer with, given which copies exist: the highest weight wins; on equal
// weights br comes before gzip, and both before the file as it is. Without a usable copy,
// or when the client takes neither, the file as it is (also when the header refuses it:
// that is still the most useful answer).
ContentCoding choose_content_coding(const AcceptedCodings& accepted, bool have_br, bool have_gzip);

// "br", "gzip"; empty for identity.
std::string_view content_coding_name(ContentCoding coding);
// The file name suffix of a copy: ".br", ".gz"; empty for identity.
std::string_view content_coding_suffix(ContentCoding coding);

}  // namespace tc::http
