#pragma once
// The console's own certificate, for operators without one: an ECDSA P-256 key and a
// self-signed certificate for this machine's names and addresses, valid about a year, kept
// in an owner-only directory and made anew a month before it expires.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http/tls_credentials.hpp"

namespace tc {

inline constexpr std::chrono::hours SELF_SIGNED_LIFETIME{24 * 365};
inline constexpr std::chrono::hours SELF_SIGNED_RENEWAL{24 * 30};  // renewed this long before expiry

struct SelfSignedNames {
    std::vector<std::string> dns;        // host names, localhost among them
    std::vector<std::string> addresses;  // IP addresses in text form
};

// This machine's host names and the addresses of its interfaces, with localhost, 127.0.0.1
// and ::1, and the listening address when it is a specific one.
SelfSignedNames self_signed_names(const std::string& listen_host);

// The certificate and key in `directory` (created owner-only), made when missing, unreadable
// or within the renewal period. Throws http::TlsSetupError when it cannot.
http::TlsFiles ensure_self_signed(const std::filesystem::path& directory, const SelfSignedNames& names);

}  // namespace tc
