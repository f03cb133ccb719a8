#include "http/local_access.hpp"

#include <boost/asio/ip/address.hpp>

#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace tc::http {

namespace {

// "host:port" / "[v6]:port" / "host" -> host without brackets.
std::string host_name(std::string_view host_header) {
    // A bracketed IPv6 host keeps only the text inside the brackets, so "[::1]:8080" gives "::1";
    // with no closing bracket the name is empty and is then not loopback.
    if (!host_header.empty() && host_header.front() == '[') {
        std::size_t close = host_header.find(']');
        return close == std::string_view::npos ? std::string() : std::string(host_header.substr(1, close - 1));
    }
    return std::string(host_header.substr(0, host_header.find(':')));
}

Response refusal(const std::string& detail) { return Response::json(Json{{"detail", detail}}, 403); }

}  // namespace

bool is_loopback_host(std::string_view host_header) {
    std::string host = to_lower_ascii(host_name(host_header));
    // Names under .localhost, such as "app.localhost", count as loopback by name alone, without
    // resolving them.
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

bool is_same_origin(std::string_view origin, std::string_view host_header) {
    std::string o = to_lower_ascii(origin);
    std::string h = to_lower_ascii(host_header);
    return !h.empty() && (o == "http://" + h || o == "https://" + h);
}

Gate local_access_gate() {
    return [](const Request& request) -> std::optional<Response> {
        static const auto logger = log::get("access");
        const std::string* host = request.headers.find("Host");
        // A request with no Host header passes this check.
        if (request.listening_on_loopback && host != nullptr && !is_loopback_host(*host)) {
            logger->warn("Refused request for host {}: only loopback names are served without an API token", *host);
            return refusal("Host not allowed");
        }
        const std::string* origin = request.headers.find("Origin");
        // Without a Host the empty string never matches, so any Origin is refused.
        if (origin != nullptr && !is_same_origin(*origin, host != nullptr ? *host : std::string())) {
            logger->warn("Refused cross-origin request from {}: no API token is configured", *origin);
            return refusal("Cross-origin requests are refused while no API token is configured");
        }
        return std::nullopt;
    };
}

}  // namespace tc::http
