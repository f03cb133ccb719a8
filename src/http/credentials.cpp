/*
 * Extracts the token of a Bearer Authorization header from a request, yielding nothing for any
 * other form.
 */
#include "http/credentials.hpp"

namespace tc::http {

std::optional<std::string> bearer_credential(const Request& request) {
    const std::string* header = request.headers.find("Authorization");
    if (header == nullptr) return std::nullopt;
    std::size_t blank = header->find(' ');
    if (blank == std::string::npos) return std::nullopt;
    if (!iequals(std::string_view(*header).substr(0, blank), "Bearer")) return std::nullopt;
    // Only the first blank separates, so `Bearer  x` yields the token ` x`.
    std::string token = header->substr(blank + 1);
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace tc::http
