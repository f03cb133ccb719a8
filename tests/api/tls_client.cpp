#include "tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "server_process.hpp"

namespace tc::api_test {

namespace tls_support {

// Hashes the DER form with SHA-256 and writes each byte as two upper-case hex digits joined by
// colons; 32 bytes give 32*2 + 31 = 95 characters, such as "3A:…".
std::string fingerprint_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        // The high half of the byte comes first, then the low half: 0x3A gives '3' then 'A'.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the length comes from BIO_get_mem_data.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void add_ext(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
    // stores a copy, so the extension is freed after being appended at position -1.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace tls_support

TestCertificate make_test_certificate(int days) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    // Version numbers start at zero, so 2 means X.509 v3, which the subject-alt-name extension
    // requires.
    X509_set_version(x509, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random 64-bit serial positive when it is read as a DER
    // integer.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509));
    BN_free(number);
    // Starting an hour in the past tolerates clock differences. The end is days * 86400 s from
    // now, for example 30 days is 2,592,000 s, and the long cast avoids int overflow for large
    // counts.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), static_cast<long>(days) * 86400);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equal to subject, together with signing by the certificate's own key below, makes it
    // self-signed.
    X509_set_issuer_name(x509, name);
    tls_support::add_ext(x509, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_sign(x509, key, EVP_sha256());

    TestCertificate made;
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, x509);
    made.certificate_pem = tls_support::bio_text(out);
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so the key is written as unencrypted PEM.
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    made.key_pem = tls_support::bio_text(out);
    BIO_free(out);
    made.fingerprint = tls_support::fingerprint_of(x509);
    X509_free(x509);
    EVP_PKEY_free(key);
    return made;
}

TestCertificateFiles write_test_certificate(const std::filesystem::path& dir, const std::string& stem,
                                            const TestCertificate& certificate) {
    TestCertificateFiles files{dir / (stem + ".crt"), dir / (stem + ".key")};
    write_file(files.certificate, certificate.certificate_pem);
    write_file(files.key, certificate.key_pem);
    // The key file is limited to owner read and write (0600); the certificate keeps its default
    // permissions.
    std::filesystem::permissions(files.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return files;
}

// Returns the default summary when the file cannot be opened or holds no PEM certificate.
CertificateSummary summarize_certificate(const std::filesystem::path& pem) {
    CertificateSummary summary;
    FILE* file = std::fopen(pem.c_str(), "rb");
    if (file == nullptr) return summary;
    X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (x509 == nullptr) return summary;
    summary.fingerprint = tls_support::fingerprint_of(x509);
    // The decoded names only serve to check that the extension exists; the text comes from
    // printing the raw extension.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        BIO* out = BIO_new(BIO_s_mem());
        X509V3_EXT_print(out, X509_get_ext(x509, X509_get_ext_by_NID(x509, NID_subject_alt_name, -1)), 0, 0);
        summary.subject_alt_names = tls_support::bio_text(out);
        BIO_free(out);
        GENERAL_NAMES_free(names);
    }
    int days = 0;
    int seconds = 0;
    // Whole days between the two dates: a certificate from make_test_certificate(30) gives days 30
    // and seconds 3600, because of the hour before now.
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509));
    summary.valid_days = days;
    EVP_PKEY* key = X509_get0_pubkey(x509);
    if (key != nullptr && EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        std::size_t length = 0;
        EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length);
        // OpenSSL names P-256 prime256v1; any other group is shown under its own name.
        summary.key_type = std::string("EC ") + (std::strcmp(group, "prime256v1") == 0 ? "P-256" : group);
    }
    X509_free(x509);
    return summary;
}

TlsConnection::TlsConnection(std::uint16_t port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The time-out is split into seconds and microseconds, 2500 ms giving 2 s and 500000 µs, and
    // applied to both receiving and sending.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw HttpClientError(std::string("connect: ") + std::strerror(errno));
    }
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    // ALPN wire format: each protocol name follows a byte holding its length, 2 for "h2" and 8 for
    // "http/1.1".
    static const unsigned char offered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl_, offered, sizeof offered);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_fd(ssl_, fd_);
    // The error text comes from the first queued OpenSSL error, or else stays "handshake failed".
    // Everything is freed here because a destructor does not run for a constructor that throws.
    if (SSL_connect(ssl_) != 1) {
        const unsigned long code = ERR_get_error();
        char text[256] = "handshake failed";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
        throw HttpClientError(std::string("TLS handshake: ") + text);
    }
}

TlsConnection::~TlsConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
}

// With no protocol chosen the length is 0 and the result is an empty string.
std::string TlsConnection::alpn() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
}

std::string TlsConnection::protocol_version() const { return SSL_get_version(ssl_); }

std::string TlsConnection::peer_fingerprint() const {
    // SSL_get1_peer_certificate adds a reference, which is dropped here after hashing.
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (certificate == nullptr) return {};
    std::string text = tls_support::fingerprint_of(certificate);
    X509_free(certificate);
    return text;
}

void TlsConnection::send(std::string_view bytes) {
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        ERR_clear_error();
        throw HttpClientError("TLS write failed");
    }
}

// One SSL_read of at most 16384 bytes is appended to the buffer; a result of zero or less, from a
// closed connection, an error or a time-out, throws.
void TlsConnection::fill() {
    char chunk[16384];
    const int got = SSL_read(ssl_, chunk, sizeof chunk);
    if (got <= 0) {
        ERR_clear_error();
        throw HttpClientError("TLS read: the connection ended or timed out");
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
}

// Reads until the buffer holds count bytes, hands those out and leaves the rest for the next read.
std::string TlsConnection::read_exact(std::size_t count) {
    while (buffer_.size() < count) fill();
    std::string taken = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return taken;
}

// Parses the head up to the blank line: from "HTTP/1.1 200 OK" the status is columns 9 to 11,
// giving 200, and the reason starts at column 13, giving "OK". Each header line is split at its
// first colon, with leading spaces trimmed from the value. A body is read only when Content-Length
// is present.
HttpResponse TlsConnection::read_response() {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    HttpResponse response;
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    response.status = std::stoi(status_line.substr(9, 3));
    response.reason = status_line.size() > 13 ? status_line.substr(13) : std::string();
    std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
        std::size_t next = head.find("\r\n", position);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(position, next - position);
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
        position = next + 2;
    }
    if (auto length = response.header("Content-Length")) response.body = read_exact(std::stoul(*length));
    return response;
}

// Reads and discards data until the deadline. It reports closed on a TLS close, a TLS error, or a
// system error other than a time-out, and any other result loops until the deadline ends with
// false.
bool TlsConnection::peer_closed(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        char chunk[4096];
        const int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got > 0) continue;
        const int error = SSL_get_error(ssl_, got);
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SSL) return true;
        if (error == SSL_ERROR_SYSCALL) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// Each line in extra_headers must end with \r\n, since the text goes straight in before the
// Connection line.
HttpResponse https_get(std::uint16_t port, const std::string& path, const std::string& extra_headers) {
    TlsConnection connection(port);
    connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
                    "Connection: close\r\n\r\n");
    return connection.read_response();
}

}  // namespace tc::api_test
