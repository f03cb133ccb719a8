/*
 * Checks UTF-8 one sequence at a time. decode reads a lead byte, narrows the range allowed for the
 * first continuation byte, and reports how many bytes a valid or invalid sequence spans. to_valid
 * copies runs of good bytes and puts U+FFFD in place of each invalid span.
 */
#include "utf8.hpp"

namespace tc::utf8 {

Decoded decode(const unsigned char* data, std::size_t size) {
    const unsigned lead = data[0];
    if (lead < 0x80) return {lead, 1, true};

    std::size_t continuation = 0;
    char32_t code_point = 0;
    // The allowed range of the first continuation byte excludes overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        code_point = lead & 0x0F;
        // E0 needs A0..BF next, so E0 80 80 (overlong) fails; ED allows at most 9F, so ED A0 80 (a
        // surrogate) fails.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false};
    }

    for (std::size_t i = 1; i <= continuation; ++i) {
        // Running out of bytes, or a byte out of range, reports the i bytes seen so far:
        // "\xE2\x82" at the end gives length 2 and one replacement.
        if (i >= size) return {0, i, false};
        const unsigned char byte = data[i];
        if (byte < low || byte > high) return {0, i, false};
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    return {code_point, continuation + 1, true};
}

std::string to_valid(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::string result;
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < size) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const Decoded decoded = decode(data + i, size - i);
        if (decoded.valid) {
            i += decoded.length;
            continue;
        }
        if (result.empty()) result.reserve(size + 8);
        result.append(bytes.substr(run_start, i - run_start));
        result.append("\xEF\xBF\xBD");
        i += decoded.length;
        run_start = i;
    }
    // No replacement took place, since each one moves run_start past at least one byte, so the
    // input is copied whole.
    if (run_start == 0) return std::string(bytes);
    result.append(bytes.substr(run_start));
    return result;
}

}  // namespace tc::utf8
