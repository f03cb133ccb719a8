#pragma once
// TLS on the console's listener, as the environment asks: the operator's certificate files,
// or a self-signed certificate of the console's own; off by default.
#include <chrono>
#include <filesystem>
#include <string>

#include "http/server.hpp"
#include "http/tls_credentials.hpp"

namespace tc {

struct TlsSetting {
    enum class Mode { off, files, self_signed };
    Mode mode = Mode::off;
    http::TlsFiles files;  // Mode::files
};

// TARNWICK_CONSOLE_TLS_CERT with TARNWICK_CONSOLE_TLS_KEY, or TARNWICK_CONSOLE_TLS=self-signed.
// Throws http::TlsSetupError for a setting that cannot be meant (one file of the two, both
// ways at once, an unknown mode).
TlsSetting tls_setting_from_environment();

// Loads or makes the certificate, hands it to the server, logs its fingerprint, and checks
// the files every `pause` (reloading a changed certificate, renewing the self-signed one).
// The self-signed certificate lives in a directory beside `server_config_file`. Throws
// http::TlsSetupError when the server cannot start with TLS.
void set_up_tls(http::Server& server, const TlsSetting& setting, const std::filesystem::path& server_config_file,
                const std::string& listen_host, std::chrono::seconds pause);

}  // namespace tc
