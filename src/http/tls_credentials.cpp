// Certificate and key files into an OpenSSL server context: TLS 1.2 and 1.3 with OpenSSL's
// default ciphers, ALPN http/1.1, buffers released while a connection is idle.
#include "http/tls_credentials.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/logging.hpp"

namespace tc::http {

namespace {

const std::shared_ptr<spdlog::logger>& tls_logger() {
    static const auto instance = log::get("tls");
    return instance;
}

// The oldest queued OpenSSL error as text, the queue emptied.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

FileStamp stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Opening the file first gives the plain reason (missing, no permission) that OpenSSL's
// messages do not.
void require_readable(const std::filesystem::path& path, const char* what) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw TlsSetupError(std::string("Cannot read the TLS ") + what + " file " + path.string() + ": " +
                            std::strerror(errno));
    }
    std::fclose(file);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw TlsSetupError(std::string("The TLS ") + what + " file " + path.string() + " is a directory");
    }
}

// The browser's "http/1.1" when it offers it; a client that offers only other protocols
// goes on without ALPN rather than failing.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, ours, sizeof ours, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string hex_fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::chrono::system_clock::time_point expiry_of(X509* certificate) {
    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) != 1) return {};
    return std::chrono::system_clock::from_time_t(::timegm(&when));
}

// An encrypted key is refused rather than asked for on a terminal the service has not got.
int no_passphrase(char*, int, int, void*) { return 0; }

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

struct TlsCredentials::Loaded {
    std::unique_ptr<SSL_CTX, ContextFree> context;
    std::string fingerprint;
    std::chrono::system_clock::time_point expires{};
    FileStamp certificate_stamp;
    FileStamp key_stamp;
};

CertificateFacts read_certificate_facts(const std::filesystem::path& certificate) {
    require_readable(certificate, "certificate");
    std::FILE* file = std::fopen(certificate.c_str(), "rb");
    X509* x509 = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) std::fclose(file);
    if (x509 == nullptr) {
        throw TlsSetupError("The TLS certificate file " + certificate.string() + " holds no PEM certificate: " +
                            openssl_reason());
    }
    CertificateFacts facts{hex_fingerprint(x509), expiry_of(x509)};
    X509_free(x509);
    return facts;
}

TlsCredentials::Loaded TlsCredentials::load(const TlsFiles& files) {
    // Stamped before reading: a change made while we read shows at the next check.
    Loaded loaded;
    loaded.certificate_stamp = stamp_of(files.certificate);
    loaded.key_stamp = stamp_of(files.key);
    require_readable(files.certificate, "certificate");
    require_readable(files.key, "key");
    ERR_clear_error();
    loaded.context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = loaded.context.get();
    if (context == nullptr) throw TlsSetupError("Cannot create a TLS context: " + openssl_reason());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // An idle connection gives its record buffers back: a thousand idle connections then
    // cost little more than their session state.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
    if (SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1) {
        throw TlsSetupError("The TLS certificate file " + files.certificate.string() +
                            " holds no usable PEM certificate: " + openssl_reason());
    }
    std::FILE* key_file = std::fopen(files.key.c_str(), "rb");
    EVP_PKEY* key = key_file != nullptr ? PEM_read_PrivateKey(key_file, nullptr, no_passphrase, nullptr) : nullptr;
    if (key_file != nullptr) std::fclose(key_file);
    if (key == nullptr) {
        throw TlsSetupError("The TLS key file " + files.key.string() + " holds no usable unencrypted PEM key: " +
                            openssl_reason());
    }
    const bool key_taken = SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
    if (!key_taken || SSL_CTX_check_private_key(context) != 1) {
        throw TlsSetupError("The TLS key " + files.key.string() + " does not belong to the certificate " +
                            files.certificate.string() + ": " + openssl_reason());
    }
    X509* leaf = SSL_CTX_get0_certificate(context);
    loaded.fingerprint = hex_fingerprint(leaf);
    loaded.expires = expiry_of(leaf);
    return loaded;
}

TlsCredentials::TlsCredentials(TlsFiles files) : files_(std::move(files)) { adopt(load(files_)); }

TlsCredentials::~TlsCredentials() { SSL_CTX_free(context_); }

void TlsCredentials::adopt(Loaded loaded) {
    SSL_CTX_free(context_);  // open connections hold references of their own
    context_ = loaded.context.release();
    fingerprint_ = std::move(loaded.fingerprint);
    expires_ = loaded.expires;
    certificate_stamp_ = loaded.certificate_stamp;
    key_stamp_ = loaded.key_stamp;
}

ssl_ctx_st* TlsCredentials::share_context() const {
    SSL_CTX_up_ref(context_);
    return context_;
}

bool TlsCredentials::key_open_to_others() const {
    struct stat info {};
    return ::stat(files_.key.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

TlsCredentials::Reload TlsCredentials::reload_if_changed() {
    const FileStamp certificate = stamp_of(files_.certificate);
    const FileStamp key = stamp_of(files_.key);
    if (certificate == certificate_stamp_ && key == key_stamp_) return Reload::unchanged;
    // Whatever happens, this version is not tried again until the files change once more.
    certificate_stamp_ = certificate;
    key_stamp_ = key;
    try {
        adopt(load(files_));
    } catch (const TlsSetupError& e) {
        tls_logger()->error("TLS files changed but cannot be used; new connections keep the previous certificate. "
                            "{}",
                            e.what());
        return Reload::failed;
    }
    tls_logger()->info("TLS certificate reloaded for new connections; SHA-256 fingerprint {}", fingerprint_);
    return Reload::reloaded;
}

}  // namespace tc::http
