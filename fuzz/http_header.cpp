// The header phase of a request: raw bytes through the HTTP parser, the header turned into
// a request as the listener does it, then the application's admission (gates, preflight,
// routing, size limits, guards) of the fully assembled server, with and without a token.
// The first byte picks the peer and the listener; the rest is the request.
// Checks, besides "no crash" (admission is noexcept: an escaped exception aborts):
//   - an admission without an answer has a route;
//   - no admission is answered 500 (an escaped failure);
//   - where a token is configured, an admission marked authenticated carries exactly it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/assembly.hpp"
#include "async/event_loop.hpp"
#include "http/access/bearer_token.hpp"
#include "http/application.hpp"
#include "routers/context.hpp"

namespace {

namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr const char* TOKEN = "fuzz-token-0123456789abcdef";

// The routes want a loop to exist; admission never runs anything on it.
tc::async::EventLoop& fuzz_loop() {
    static auto* loop = new tc::async::EventLoop(1);
    return *loop;
}

struct Assembled {
    tc::RouterContext state;
    tc::http::Application app{tc::http::ApiInfo{"t", "d", "1"}};
    Assembled(bool with_token, std::optional<std::string> ip_whitelist) {
        state.resource_dir = "/nonexistent";
        state.static_dir = "/nonexistent/static";
        state.loop = &fuzz_loop();
        if (with_token) state.bearer_token = TOKEN;
        tc::assemble_application(app, state, {std::move(ip_whitelist), with_token});
    }
};

Assembled& with_token() {
    static Assembled* instance = new Assembled(true, std::nullopt);
    return *instance;
}
Assembled& with_whitelist() {
    static Assembled* instance = new Assembled(true, std::string("127.0.0.1, 10.0.0.7"));
    return *instance;
}
Assembled& without_token() {
    static Assembled* instance = new Assembled(false, std::nullopt);
    return *instance;
}

bool lists_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The listener's own steps from a parsed header to a request (kept in step with it).
bool read_header(const Parser& parser, tc::http::Request& request) {
    const auto& header = parser.get();
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    auto parsed = boost::urls::parse_origin_form(request.target);
    if (!parsed) return false;
    const std::string path = parsed->path();
    request.path = path.empty() ? std::string(1, '/') : path;
    request.raw_query = std::string(parsed->encoded_query());
    for (const auto& param : parsed->params()) request.query.emplace_back(param.key, param.value);
    for (const auto& field : header) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (auto length = parser.content_length()) request.content_length = *length;
    request.has_body = !parser.is_done();
    request.websocket_upgrade = header.version() >= 11 && header.method() == bhttp::verb::get &&
                                lists_token(header[bhttp::field::connection], "upgrade") &&
                                lists_token(header[bhttp::field::upgrade], "websocket");
    if (header.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) return false;
    if (header.version() >= 11 && header.count(bhttp::field::host) != 1) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t choice = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Parser parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_header_done()) return 0;

    tc::http::Request request;
    if (!read_header(parser, request)) return 0;
    static const std::optional<std::string> peers[] = {"127.0.0.1", "10.0.0.7", "192.0.2.1", "::1", std::nullopt};
    request.peer_address = peers[choice % 5];
    request.listening_on_loopback = (choice >> 3) & 1;

    Assembled& assembled = (choice >> 4) % 3 == 0   ? with_token()
                           : (choice >> 4) % 3 == 1 ? with_whitelist()
                                                    : without_token();
    const tc::http::Admission admission = assembled.app.admit(request);
    if (admission.answer) {
        if (admission.answer->status == 500) std::abort();
        if (admission.authenticated) std::abort();
    } else if (admission.route == nullptr) {
        std::abort();
    }
    // Without a token everyone counts as the operator; with one, only its bearer does.
    if (admission.authenticated && assembled.state.bearer_token) {
        if (tc::http::bearer_credential(request) != assembled.state.bearer_token) std::abort();
    }
    return 0;
}
