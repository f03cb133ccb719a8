/*
 * Decodes one client frame of the terminal WebSocket into a ClientMessage. Frames that must end
 * the connection throw FrameRefused. Every other frame gets a kind: it is skipped, warned about or
 * acted on. The decoder keeps no state, and the caller supplies the connection's query size as the
 * default for resize.
 */
#include "routers/terminal_messages.hpp"

#include <cstdint>

#include "utils/json_io.hpp"

namespace tc::routers {

ClientMessage decode_client_message(bool binary, std::string_view text, long long cols, long long rows) {
    if (binary) throw FrameRefused("a binary frame is not a terminal message");
    ClientMessage decoded;
    Json message;
    try {
        message = json_io::parse(text);
    } catch (const json_io::JsonParseError&) {
        decoded.kind = ClientMessage::Kind::not_json;
        return decoded;
    }
    if (!message.is_object()) {
        throw FrameRefused(std::string("a terminal message must be a JSON object, not ") + message.type_name());
    }
    const auto type = message.find("type");
    // A missing type or a type that is not text keeps the default kind, ignored, as does an
    // unknown type further down.
    if (type == message.end() || !type->is_string()) return decoded;
    if (*type == "input") {
        decoded.kind = ClientMessage::Kind::input;
        // An input with no data key still decodes as input, with empty data.
        if (const auto given = message.find("data"); given != message.end()) {
            if (given->is_string()) {
                decoded.data = given->get<std::string>();
            } else if (given->is_structured()) {
                decoded.kind = ClientMessage::Kind::input_not_text;
            } else {
                throw FrameRefused(std::string("input data must be text, not ") + given->type_name());
            }
        }
    } else if (*type == "resize") {
        // A missing cols or rows takes the query value passed in, so {"type":"resize","cols":100}
        // with rows 24 gives 100 by 24.
        const Json given_cols = message.value("cols", Json(cols));
        const Json given_rows = message.value("rows", Json(rows));
        if (!given_cols.is_number_integer() || !given_rows.is_number_integer()) {
            decoded.kind = ClientMessage::Kind::resize_not_whole;
            return decoded;
        }
        const auto as_number = [](const Json& value) {
            // Unsigned values above 65535 clamp to 65536 before get<long long>, so 70000 gives
            // 65536. Negative integers pass through unchanged.
            return value.is_number_unsigned() && value.get<std::uint64_t>() > 65535 ? 65536LL : value.get<long long>();
        };
        decoded.kind = ClientMessage::Kind::resize;
        decoded.cols = as_number(given_cols);
        decoded.rows = as_number(given_rows);
    } else if (*type == "end") {
        decoded.kind = ClientMessage::Kind::end;
    }
    return decoded;
}

}  // namespace tc::routers
