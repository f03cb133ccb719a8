#pragma once
// UTF-8 checks shared by the JSON writer and by callers that turn program output into text.
#include <cstddef>
#include <string>
#include <string_view>

namespace tc::utf8 {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 1;  // bytes consumed; for an invalid sequence its maximal valid prefix (>= 1)
    bool valid = false;
};

// Decodes the sequence starting at data[0] (size >= 1). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
Decoded decode(const unsigned char* data, std::size_t size);

// The text with every invalid sequence replaced by U+FFFD, one per maximal invalid
// subpart (the usual decoder rule, so "\xE2\x82" gives one U+FFFD, "\xFF\xFF" two).
std::string to_valid(std::string_view bytes);

}  // namespace tc::utf8
