// The JSON reader with its nesting limit. The first byte picks the limit (1..64, or the
// default); the rest is the text. Checks, besides "no crash":
//   - a document the reader accepts is nested no deeper than the limit;
//   - it agrees with the library's own validator on texts within the limit (a byte-order
//     mark, which the library skips, is refused by the reader);
//   - what it accepts survives a compact and an indented write unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/json_io.hpp"

namespace {

using tc::Json;

int depth_of(const Json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& item : value) {
        const int d = depth_of(item);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

// How deep the text would nest if it were JSON, counted on the brackets outside strings.
int bracket_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) deepest = depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int limit = data[0] < 192 ? 1 + data[0] % 64 : tc::json_io::MAX_JSON_DEPTH;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    Json value;
    bool accepted = true;
    try {
        value = tc::json_io::parse(text, limit);
    } catch (const tc::json_io::JsonParseError&) {
        accepted = false;
    }

    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    if (!bom && bracket_depth(text) <= limit) {
        if (accepted != Json::accept(text)) std::abort();
    }
    if (!accepted) return 0;
    if (bom) std::abort();
    if (depth_of(value) > limit) std::abort();

    for (const int indent : {-1, 2}) {
        const Json again = tc::json_io::parse(tc::json_io::dump(value, indent), limit);
        if (again != value) std::abort();
    }
    return 0;
}
