#include "services/terminal/output_decoder.hpp"

#include <algorithm>

#include "utils/utf8.hpp"

namespace tc::terminal {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Lead bytes of a sequence of two to four bytes that can still become a valid character.
bool can_lead(unsigned char byte) { return byte >= 0xC2 && byte <= 0xF4; }

}  // namespace

OutputDecoder::OutputDecoder(std::size_t max_chunk_chars) : max_chars_(max_chunk_chars == 0 ? 1 : max_chunk_chars) {}

void OutputDecoder::feed(std::string_view bytes, std::vector<std::string>& chunks) {
    std::string joined;
    std::string_view data = bytes;
    if (!held_.empty()) {
        joined = std::move(held_);
        joined.append(bytes);
        held_.clear();
        data = joined;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    std::string chunk;
    std::size_t chars = 0;
    std::size_t i = 0;
    chunk.reserve(std::min(size, max_chars_));
    while (i < size) {
        const unsigned char lead = raw[i];
        if (lead < 0x80) {
            // Terminal output is mostly ASCII: take the whole run the chunk has room for at once.
            const std::size_t limit = std::min(size, i + (max_chars_ - chars));
            std::size_t end = i + 1;
            while (end < limit && raw[end] < 0x80) ++end;
            chunk.append(data.substr(i, end - i));
            chars += end - i;
            i = end;
            if (chars == max_chars_) {
                chunks.push_back(std::move(chunk));
                chunk.clear();
                chars = 0;
            }
            continue;
        } else {
            const utf8::Decoded decoded = utf8::decode(raw + i, size - i);
            if (decoded.valid) {
                chunk.append(data.substr(i, decoded.length));
            } else if (i + decoded.length == size && can_lead(lead)) {
                // A valid beginning cut off by the end of this read: its rest comes next.
                held_.assign(data.substr(i));
                break;
            } else {
                chunk.append(REPLACEMENT);
            }
            i += decoded.length;
        }
        if (++chars == max_chars_) {
            chunks.push_back(std::move(chunk));
            chunk.clear();
            chars = 0;
        }
    }
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
}

void OutputDecoder::finish(std::vector<std::string>& chunks) {
    // What is held is one valid but unfinished beginning: one maximal invalid sequence.
    if (held_.empty()) return;
    held_.clear();
    chunks.emplace_back(REPLACEMENT);
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace tc::terminal
