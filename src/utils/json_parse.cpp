// JSON parsing with a nesting limit and a document builder that stays linear in the input.
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_io.hpp"

namespace tc::json_io {
namespace {

// Builds the document from the parser's events, with a nesting limit counted in the events
// (linear in the input size). Members are appended to an object directly; a key already
// present is found through a hash index once the object has more than a few members, so
// a body of 100,000 members costs milliseconds, not the seconds that a linear search per
// key would take (the library's own builder searches). A repeated key keeps its first
// place and takes the last value.
class DomBuilder {
public:
    DomBuilder(Json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)) != nullptr; }
    bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) {
        enter();
        open_.push_back(Frame{place(Json::object()), {}});
        return true;
    }
    bool key(Json::string_t& name) {
        Frame& frame = open_.back();
        Members& members = members_of(*frame.value);
        if (const auto existing = find_member(frame, members, name)) {
            pending_ = &members[*existing].second;
            return true;
        }
        if (!frame.index.empty()) frame.index.emplace(hash_(name), members.size());
        members.emplace_back(std::move(name), nullptr);
        pending_ = &members.back().second;
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) {
        enter();
        open_.push_back(Frame{place(Json::array()), {}});
        return true;
    }
    bool end_array() { return leave(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    using Members = Json::object_t::Container;  // the ordered map's vector, appended to directly
    static constexpr std::size_t INDEX_FROM = 16;

    struct Frame {
        Json* value;                                        // the open object or array
        std::unordered_multimap<std::size_t, std::size_t> index;  // key hash -> member place
    };

    static Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

    std::optional<std::size_t> find_member(Frame& frame, const Members& members, const std::string& name) {
        if (members.size() < INDEX_FROM) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) return i;
            }
            return std::nullopt;
        }
        if (frame.index.empty()) {
            frame.index.reserve(2 * members.size());
            for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(hash_(members[i].first), i);
        }
        const auto [first, last] = frame.index.equal_range(hash_(name));
        for (auto it = first; it != last; ++it) {
            if (members[it->second].first == name) return it->second;
        }
        return std::nullopt;
    }

    // Puts a value where the document expects the next one; returns where it now lives.
    // Pointers stay valid while their container is open: a container only grows when
    // its open child has ended.
    Json* place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            auto& elements = container.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *pending_ = std::move(value);
        return pending_;
    }

    void enter() {
        if (++depth_ > max_depth_) {
            throw JsonParseError("invalid JSON: nesting deeper than " + std::to_string(max_depth_) +
                                 " levels");
        }
    }

    bool leave() {
        --depth_;
        open_.pop_back();
        return true;
    }

    Json& root_;
    int max_depth_;
    int depth_ = 0;
    std::vector<Frame> open_;
    Json* pending_ = nullptr;  // the member whose key came last
    std::hash<std::string> hash_;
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
    DomBuilder handler(result, max_depth);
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
