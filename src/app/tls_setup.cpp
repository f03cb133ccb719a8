/*
 * Turns environment variables into a TlsSetting and applies it to the server. In files mode the
 * operator's paths are used; in self-signed mode a certificate is ensured in a directory beside
 * the server config file. The credentials are then loaded, logged, handed to the server, and
 * checked by a periodic job that renews the self-signed certificate when due and reloads changed
 * files.
 */
#include "app/tls_setup.hpp"

#include <ctime>
#include <memory>

#include "app/tls_self_signed.hpp"
#include "utils/home.hpp"
#include "utils/logging.hpp"

namespace tc {

namespace {

constexpr const char* SELF_SIGNED_DIRECTORY = "console-tls";

// Formats the expiry as year-month-day in UTC, so the day shown does not depend on the local time
// zone.
std::string tls_day_of(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

void report_tls(const http::TlsCredentials& credentials, bool self_signed) {
    auto log = log::get("tls");
    if (self_signed) {
        log->info("TLS on with the self-signed certificate {}, valid until {}", credentials.files().certificate.string(),
                  tls_day_of(credentials.expires()));
        log->info("Its SHA-256 fingerprint, to compare with the one the browser shows: {}", credentials.fingerprint());
    } else {
        log->info("TLS on with the certificate {}, valid until {}; SHA-256 fingerprint {}",
                  credentials.files().certificate.string(), tls_day_of(credentials.expires()), credentials.fingerprint());
    }
    // Checked only here at start-up; an expired certificate is still served.
    if (credentials.expires() < std::chrono::system_clock::now()) {
        log->warn("The TLS certificate {} expired on {}: browsers will refuse it",
                  credentials.files().certificate.string(), tls_day_of(credentials.expires()));
    }
    if (credentials.key_open_to_others()) {
        log->warn("The TLS key file {} can be read by group or others; make it owner-only (chmod 600)",
                  credentials.files().key.string());
    }
}

// renew_for is null for operator files, so only the self-signed certificate is renewed. A failed
// renewal is logged and the reload still runs.
async::Task<void> check_tls_files(std::shared_ptr<http::TlsCredentials> credentials,
                                  std::shared_ptr<const SelfSignedNames> renew_for) {
    if (renew_for) {
        try {
            const auto directory = credentials->files().certificate.parent_path();
            ensure_self_signed(directory, *renew_for);
        } catch (const http::TlsSetupError& e) {
            log::get("tls")->error("Cannot renew the self-signed TLS certificate: {}", e.what());
        }
    }
    // Runs after the renewal, so a certificate just written is loaded in the same pass.
    credentials->reload_if_changed();
    co_return;
}

}  // namespace

TlsSetting tls_setting_from_environment() {
    const auto mode = env_value("TARNWICK_CONSOLE_TLS");
    const auto certificate = env_value("TARNWICK_CONSOLE_TLS_CERT");
    const auto key = env_value("TARNWICK_CONSOLE_TLS_KEY");
    TlsSetting setting;
    if (certificate || key) {
        // For example, only the CERT variable set, or both set with the key empty, is refused.
        if (!certificate || !key || certificate->empty() || key->empty()) {
            throw http::TlsSetupError(
                "TARNWICK_CONSOLE_TLS_CERT and TARNWICK_CONSOLE_TLS_KEY must be set together (both PEM files)");
        }
        // Any non-empty mode is refused here, "off" included.
        if (mode && !mode->empty()) {
            throw http::TlsSetupError("TARNWICK_CONSOLE_TLS=" + *mode +
                                      " cannot be combined with TARNWICK_CONSOLE_TLS_CERT and TARNWICK_CONSOLE_TLS_KEY");
        }
        setting.mode = TlsSetting::Mode::files;
        setting.files = {*certificate, *key};
        return setting;
    }
    // Unset, empty or "off" all keep the default Mode::off.
    if (!mode || mode->empty() || *mode == "off") return setting;
    if (*mode == "self-signed") {
        setting.mode = TlsSetting::Mode::self_signed;
        return setting;
    }
    throw http::TlsSetupError("TARNWICK_CONSOLE_TLS must be 'self-signed' or 'off' (or unset), got '" + *mode +
                              "'; for your own certificate set TARNWICK_CONSOLE_TLS_CERT and TARNWICK_CONSOLE_TLS_KEY");
}

void set_up_tls(http::Server& server, const TlsSetting& setting, const std::filesystem::path& server_config_file,
                const std::string& listen_host, std::chrono::seconds pause) {
    if (setting.mode == TlsSetting::Mode::off) return;
    std::shared_ptr<const SelfSignedNames> renew_for;
    http::TlsFiles files = setting.files;
    if (setting.mode == TlsSetting::Mode::self_signed) {
        // The names are computed once and shared with the periodic job, so renewals use the names
        // found at start-up.
        renew_for = std::make_shared<const SelfSignedNames>(self_signed_names(listen_host));
        files = ensure_self_signed(server_config_file.parent_path() / SELF_SIGNED_DIRECTORY, *renew_for);
    }
    auto credentials = std::make_shared<http::TlsCredentials>(files);
    // renew_for is non-null exactly in self-signed mode, which selects the self-signed log lines.
    report_tls(*credentials, renew_for != nullptr);
    server.use_tls(credentials);
    server.add_periodic_job("TLS certificate check", pause,
                            [credentials, renew_for] { return check_tls_files(credentials, renew_for); });
}

}  // namespace tc
