// JSON parsing with a nesting limit counted in the SAX events (linear in the input size,
// unlike a per-value callback that re-walks the stack).
#include <array>
#include <string>

#include "json_io.hpp"

namespace tc::json_io {
namespace {

class DepthLimitedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    DepthLimitedDomParser(Json& root, int max_depth) : Base(root, true), max_depth_(max_depth) {}

    bool start_object(std::size_t length) {
        enter();
        return Base::start_object(length);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t length) {
        enter();
        return Base::start_array(length);
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    void enter() {
        if (++depth_ > max_depth_) {
            throw JsonParseError("invalid JSON: nesting deeper than " + std::to_string(max_depth_) +
                                 " levels");
        }
    }

    int max_depth_;
    int depth_ = 0;
};

bool is_token_name(std::string_view text) {
    static constexpr std::array<std::string_view, 16> names = {
        "<uninitialized>", "true literal", "false literal", "null literal",
        "string literal",  "number literal", "'['", "'{'", "']'", "'}'", "':'", "','",
        "<parse error>",   "end of input", "'[', '{', or a literal", "unknown token"};
    for (auto name : names) {
        if (text == name) return true;
    }
    return false;
}

// nlohmann's message minus its "[json.exception.parse_error.101] " tag and minus the
// "last read: '...'" excerpt: that excerpt can hold a whole string value of the input,
// such as a key from a damaged configuration file, and these messages end up in logs.
std::string readable_message(const std::string& raw) {
    std::string text = raw;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    const std::string_view last_read_tag = "; last read: '";
    const auto excerpt = text.find(last_read_tag);
    if (excerpt != std::string::npos) {
        std::size_t excerpt_end = text.size();
        const auto expected = text.rfind("; expected ");
        if (expected != std::string::npos && expected > excerpt &&
            is_token_name(std::string_view(text).substr(expected + 11))) {
            excerpt_end = expected;
        }
        text.erase(excerpt, excerpt_end - excerpt);
    }
    return "invalid JSON: " + text;
}

}  // namespace

Json parse(std::string_view text, int max_depth) {
    // The parser would skip a byte-order mark silently; the files must not carry one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw JsonParseError("invalid JSON: unexpected UTF-8 byte-order mark at the start");
    }
    Json result;
    DepthLimitedDomParser handler(result, max_depth);
    const char* begin = text.data();
    try {
        Json::sax_parse(begin, begin + text.size(), &handler, Json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& error) {
        throw JsonParseError(readable_message(error.what()));
    }
    return result;
}

}  // namespace tc::json_io
