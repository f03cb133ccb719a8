#pragma once
// TLS for the API tests: certificates made on the spot (ECDSA P-256, self-signed, for
// localhost and 127.0.0.1) and a blocking client that reports what the handshake settled
// (protocol version, ALPN, the server's certificate) and exchanges raw bytes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http_client.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace tc::api_test {

struct TestCertificate {
    std::string certificate_pem;
    std::string key_pem;
    std::string fingerprint;  // SHA-256, upper-case hex pairs joined by colons
};

// A certificate valid from an hour ago for `days` days.
TestCertificate make_test_certificate(int days = 30);

// Writes both PEM files (mode 0600) and returns their paths: <dir>/<stem>.crt and .key.
struct TestCertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};
TestCertificateFiles write_test_certificate(const std::filesystem::path& dir, const std::string& stem,
                                            const TestCertificate& certificate);

// Facts read back from a PEM certificate file.
struct CertificateSummary {
    std::string fingerprint;
    std::string subject_alt_names;  // as OpenSSL prints them: "DNS:localhost, IP Address:127.0.0.1"
    long valid_days = 0;            // notAfter - notBefore, in whole days
    std::string key_type;           // "EC P-256" for the self-signed ones
};
CertificateSummary summarize_certificate(const std::filesystem::path& pem);

class TlsConnection {
public:
    // Connects to 127.0.0.1:port and completes the handshake (offering ALPN h2 and
    // http/1.1); throws HttpClientError when it fails. The certificate is not checked here:
    // tests compare its fingerprint.
    explicit TlsConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    std::string alpn() const;
    std::string protocol_version() const;  // "TLSv1.3", ...
    std::string peer_fingerprint() const;

    void send(std::string_view bytes);
    // One HTTP answer with a Content-Length body (or none).
    HttpResponse read_response();
    // Reads exactly `count` bytes.
    std::string read_exact(std::size_t count);
    // True when the server ends the connection (close_notify or end of stream) within the wait.
    bool peer_closed(std::chrono::milliseconds wait);

private:
    void fill();

    int fd_ = -1;
    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string buffer_;
};

// GET `path` over a fresh TLS connection.
HttpResponse https_get(std::uint16_t port, const std::string& path, const std::string& extra_headers = {});

}  // namespace tc::api_test
