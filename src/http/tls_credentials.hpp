#pragma once
// The listener's certificate and key: loaded from PEM files into an OpenSSL context for new
// connections, checked, and loaded again when the files change (a renewal by another
// program takes effect without a restart). Connections already open keep the context they
// started with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tc::http {

struct TlsFiles {
    std::filesystem::path certificate;  // PEM; may hold the chain after the certificate
    std::filesystem::path key;          // PEM, unencrypted
};

// A file that is missing, unreadable or does not fit the other: the server cannot start.
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the files looked like when they were last read: a change of any of these means a
// new version.
struct FileStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

class TlsCredentials {
public:
    // Loads and checks both files; throws TlsSetupError saying which and why.
    explicit TlsCredentials(TlsFiles files);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // The context for a new connection, with a reference of its own for the caller.
    ssl_ctx_st* share_context() const;

    const TlsFiles& files() const { return files_; }
    // SHA-256 of the certificate, as browsers show it (upper-case hex pairs with colons).
    const std::string& fingerprint() const { return fingerprint_; }
    std::chrono::system_clock::time_point expires() const { return expires_; }
    // The key file can be read by group or others.
    bool key_open_to_others() const;

    enum class Reload { unchanged, reloaded, failed };
    // Reads the files again when they changed since the last attempt. A version that does
    // not load is logged once and the current context kept.
    Reload reload_if_changed();

private:
    struct Loaded;
    static Loaded load(const TlsFiles& files);
    void adopt(Loaded loaded);

    TlsFiles files_;
    ssl_ctx_st* context_ = nullptr;
    std::string fingerprint_;
    std::chrono::system_clock::time_point expires_{};
    FileStamp certificate_stamp_;
    FileStamp key_stamp_;
};

// The certificate's expiry and SHA-256 fingerprint from a PEM file; throws TlsSetupError.
struct CertificateFacts {
    std::string fingerprint;
    std::chrono::system_clock::time_point expires{};
};
CertificateFacts read_certificate_facts(const std::filesystem::path& certificate);

}  // namespace tc::http
