#pragma once
// The shell's output as text. Bytes are decoded as UTF-8 across reads, so a character whose
// bytes arrive in two reads still comes out whole; bytes that are not UTF-8 become U+FFFD
// (one per maximal invalid sequence); and the text is cut into chunks of at most
// MAX_CHUNK_CHARS characters.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tc::terminal {

inline constexpr std::size_t MAX_CHUNK_CHARS = 4096;

class OutputDecoder {
public:
    explicit OutputDecoder(std::size_t max_chunk_chars = MAX_CHUNK_CHARS);

    // Decodes `bytes` after everything fed before and appends the finished chunks (valid
    // UTF-8, never empty) to `chunks`. The bytes of a character that is still incomplete at
    // the end are kept for the next call.
    void feed(std::string_view bytes, std::vector<std::string>& chunks);
    // The output has ended: an incomplete character left over becomes U+FFFD.
    void finish(std::vector<std::string>& chunks);
    // Bytes of an incomplete character held back (at most 3).
    std::size_t held_bytes() const { return held_.size(); }

private:
    std::size_t max_chars_;
    std::string held_;
};

// Characters (code points) of a UTF-8 text.
std::size_t count_code_points(std::string_view text);

}  // namespace tc::terminal
