/*
 * Reads a bearer credential from the Authorization header and compares it with the configured
 * token. The comparison is available as a throwing route guard that can feed a per-peer failure
 * limit, or as a plain yes/no test. Both paths share bearer_credential and constant_time_equals.
 */
#include "http/access/bearer_token.hpp"

#include "utils/hashing.hpp"
#include "utils/text.hpp"

namespace tc::http {

std::optional<std::string> bearer_credential(const Request& request) {
    const std::string* header = request.headers.find("Authorization");
    if (header == nullptr) return std::nullopt;
    // Only the first blank splits, so "Bearer a b" yields the token "a b". A header with no blank
    // at all gives no credential.
    std::size_t blank = header->find(' ');
    if (blank == std::string::npos) return std::nullopt;
    if (!iequals_ascii(std::string_view(*header).substr(0, blank), "Bearer")) return std::nullopt;
    std::string token = header->substr(blank + 1);
    if (token.empty()) return std::nullopt;
    return token;
}

Guard bearer_token_guard(const std::optional<std::string>& token, FailureLimit* failures) {
    // The token is captured by reference, so the referenced optional must outlive the guard and
    // every copy of it.
    return [&token, failures](const Request& request) {
        if (!token) return;
        Headers challenge;
        challenge.set("WWW-Authenticate", "Bearer");
        auto credential = bearer_credential(request);
        if (!credential) throw HttpError(401, "Bearer token required", challenge);
        if (failures != nullptr) {
            if (auto wait = failures->blocked(request.peer_address)) throw too_many_failures(*wait);
        }
        if (constant_time_equals(*credential, *token)) return;
        if (failures != nullptr) {
            if (auto wait = failures->fail(request.peer_address)) throw too_many_failures(*wait);
        }
        throw HttpError(401, "Invalid bearer token", challenge);
    };
}

bool bearer_token_accepted(const std::optional<std::string>& token, const Request& request) {
    if (!token) return true;
    auto credential = bearer_credential(request);
    return credential && constant_time_equals(*credential, *token);
}

}  // namespace tc::http
