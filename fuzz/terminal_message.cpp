// The terminal WebSocket's messages, both ways. The first byte picks the direction:
//   even: a client frame, decoded by the endpoint's own decoding, and the handshake's query
//         record validated from the same bytes as a query string;
//   odd:  shell output, cut at places drawn from the next two bytes and decoded into
//         "data" messages.
// Checks, besides "no crash": decoded output, joined, equals the whole output made valid
// UTF-8 in one go; each chunk is non-empty, within the character limit, and its message
// reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query_records.hpp"
#include "routers/terminal_messages.hpp"
#include "schemas/terminal.hpp"
#include "services/terminal/output_decoder.hpp"
#include "utils/json_io.hpp"
#include "utils/utf8.hpp"

namespace {

using tc::Json;

void client_frame(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t start = 0;
    while (start <= text.size() && query.size() < 16) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = text.substr(start, end - start);
        const std::size_t eq = item.find('=');
        query.emplace_back(std::string(item.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
        start = end + 1;
    }
    try {
        tc::http::validate_query(tc::schemas::TerminalWebSocketQuery(), query);
    } catch (const tc::http::ValidationError&) {
    }

    // The endpoint's own decoding: a refusal is an answer, anything else must be a kind with
    // the values it promises.
    try {
        const tc::routers::ClientMessage message = tc::routers::decode_client_message(false, text, 80, 24);
        using Kind = tc::routers::ClientMessage::Kind;
        // Anything above 65535 stands as 65536, which the session then refuses.
        if (message.kind == Kind::resize && (message.cols > 65536 || message.rows > 65536)) std::abort();
    } catch (const tc::routers::FrameRefused&) {
    }
}

void shell_output(std::uint32_t seed, std::string_view bytes) {
    constexpr std::size_t max_chars = 7;  // small, so the cutting into chunks is exercised
    tc::terminal::OutputDecoder decoder(max_chars);
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at < bytes.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = 1 + (seed >> 16) % 9;
        const std::string piece(bytes.substr(at, length));  // its own block, freed after the call
        decoder.feed(piece, chunks);
        at += length;
        if (decoder.held_bytes() > 3) std::abort();
    }
    decoder.finish(chunks);
    std::string joined;
    for (const std::string& chunk : chunks) {
        if (chunk.empty() || tc::terminal::count_code_points(chunk) > max_chars) std::abort();
        if (tc::utf8::to_valid(chunk) != chunk) std::abort();
        const std::string message = tc::json_io::dump(Json{{"type", "data"}, {"content", chunk}}, -1);
        if (tc::json_io::parse(message).at("content") != chunk) std::abort();
        joined += chunk;
    }
    if (joined != tc::utf8::to_valid(bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    if (data[0] % 2 == 0) {
        client_frame(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else {
        shell_output(static_cast<std::uint32_t>(data[1]) << 8 | data[2], rest);
    }
    return 0;
}
