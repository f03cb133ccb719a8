/*
 * Makes and keeps a self-signed TLS certificate. self_signed_names collects the machine's host
 * names and interface addresses. ensure_self_signed creates an owner-only directory and reuses the
 * certificate and key there while both exist, parse and are outside the renewal window. Otherwise
 * make_certificate generates a P-256 key and a certificate signed with it, and writes both through
 * write_owner_only_file. Failures become TlsSetupError carrying OpenSSL's queued error or errno
 * text.
 */
#include "app/tls_self_signed.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http/access/host_rules.hpp"
#include "utils/logging.hpp"

namespace tc {

namespace fs = std::filesystem;
using http::TlsSetupError;

namespace {

constexpr const char* CERTIFICATE_FILE = "certificate.pem";
constexpr const char* KEY_FILE = "key.pem";

// Empty values are dropped and duplicates keep their first place, so order is preserved and the
// first DNS name later becomes the common name.
void add_unique_name(std::vector<std::string>& list, std::string value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string self_signed_failure(const std::string& what) {
    // ERR_get_error takes the earliest queued error; clearing the rest keeps a later failure from
    // reporting a stale one.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // Kept when the queue was empty (code 0).
    char text[256] = "unknown OpenSSL error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return "Cannot make the self-signed TLS certificate (" + what + "): " + text;
}

struct SelfSignedKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SelfSignedX509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

void add_x509_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both this certificate, as it signs itself; the "hash" key identifier
    // is computed from the subject's public key, so X509_set_pubkey must run before that extension
    // is added.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        throw TlsSetupError(self_signed_failure("extension " + value));
    }
    X509_EXTENSION_free(extension);
}

// Written beside its final name and renamed over it, owner-only from the start, so no
// reader ever sees half a file or a moment of wider permissions.
template <class Write>
void write_owner_only_file(const fs::path& path, Write write) {
    const fs::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL with mode 0600 means the file is newly created with owner-only rights; if a file
    // appears under the temporary name after the unlink, the open fails.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw TlsSetupError("Cannot write " + temporary.string() + ": " + std::strerror(errno));
    std::FILE* file = ::fdopen(fd, "wb");
    // fdopen failed, so no FILE owns the descriptor and it must be closed here.
    if (file == nullptr) {
        ::close(fd);
        throw TlsSetupError("Cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    const bool written = write(file);
    // fsync only runs if fflush succeeded, and the data reaches the disk before the rename can
    // expose it.
    const bool flushed = std::fflush(file) == 0 && ::fsync(fd) == 0;
    std::fclose(file);
    // rename replaces the final name in one step within the directory; on any failure the
    // temporary file is removed and an existing final file stays untouched.
    if (!written || !flushed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw TlsSetupError("Cannot write " + path.string());
    }
}

void make_certificate(const fs::path& directory, const SelfSignedNames& names) {
    std::unique_ptr<EVP_PKEY, SelfSignedKeyFree> key(EVP_EC_gen("P-256"));
    if (!key) throw TlsSetupError(self_signed_failure("key"));
    std::unique_ptr<X509, SelfSignedX509Free> certificate(X509_new());
    X509* x509 = certificate.get();
    // Version value 2 is X.509 v3, the version that carries extensions.
    X509_set_version(x509, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw TlsSetupError(self_signed_failure("serial"));
    // Clearing the top bit keeps the 16-byte DER integer positive, leaving up to 127 random bits.
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509));
    BN_free(number);
    // An hour back, so a client whose clock is a little behind accepts it at once.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    // SELF_SIGNED_LIFETIME of 8760 hours gives 31,536,000 seconds from now.
    X509_gmtime_adj(X509_getm_notAfter(x509),
                    std::chrono::duration_cast<std::chrono::seconds>(SELF_SIGNED_LIFETIME).count());
    X509_set_pubkey(x509, key.get());
    // With names from self_signed_names the list always holds at least "localhost".
    const std::string common_name = names.dns.empty() ? std::string("localhost") : names.dns.front();
    X509_NAME* subject = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tarnwick-console"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x509, subject);
    std::string alternatives;
    for (const auto& name : names.dns) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : names.addresses) alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
    add_x509_extension(x509, NID_subject_alt_name, alternatives);
    add_x509_extension(x509, NID_basic_constraints, "critical,CA:FALSE");
    add_x509_extension(x509, NID_key_usage, "critical,digitalSignature");
    add_x509_extension(x509, NID_ext_key_usage, "serverAuth");
    add_x509_extension(x509, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature length, 0 on failure.
    if (X509_sign(x509, key.get(), EVP_sha256()) == 0) throw TlsSetupError(self_signed_failure("signature"));

    // The key first: a certificate never names a key that is not there yet.
    write_owner_only_file(directory / KEY_FILE, [&](std::FILE* file) {
        // No cipher: the key is stored unencrypted, protected only by its 0600 mode and the 0700
        // directory.
        return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    write_owner_only_file(directory / CERTIFICATE_FILE,
                     [&](std::FILE* file) { return PEM_write_X509(file, x509) == 1; });
}

// Whether the files in place can be used for a while yet.
bool self_signed_usable(const http::TlsFiles& files) {
    std::error_code ec;
    // A filesystem error makes exists report false, which leads to a new certificate.
    if (!fs::exists(files.certificate, ec) || !fs::exists(files.key, ec)) return false;
    try {
        const auto facts = http::read_certificate_facts(files.certificate);
        // With the 30-day renewal window, a certificate expiring in 29 days counts as unusable and
        // is replaced.
        return facts.expires - std::chrono::system_clock::now() > SELF_SIGNED_RENEWAL;
    } catch (const TlsSetupError&) {
        return false;
    }
}

}  // namespace

SelfSignedNames self_signed_names(const std::string& listen_host) {
    SelfSignedNames names;
    // Host names come first, so the machine's own name, not localhost, becomes the common name.
    for (auto& name : http::own_host_names()) add_unique_name(names.dns, std::move(name));
    add_unique_name(names.dns, "localhost");
    add_unique_name(names.addresses, "127.0.0.1");
    add_unique_name(names.addresses, "::1");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr) continue;
            // Zeroed so an interface of another family leaves the text empty, and add_unique_name
            // drops it.
            char text[INET6_ADDRSTRLEN] = {};
            if (entry->ifa_addr->sa_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
                // Link-local fe80:: addresses need a zone to be reached.
                if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;  // useless without a zone
                ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            }
            add_unique_name(names.addresses, text);
        }
        ::freeifaddrs(list);
    }
    // An in6_addr is large enough for either family's parse.
    in6_addr probe{};
    if (::inet_pton(AF_INET, listen_host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, listen_host.c_str(), &probe) == 1) {
        // Wildcard listen addresses are left out; the interface addresses already cover them.
        if (listen_host != "0.0.0.0" && listen_host != "::") add_unique_name(names.addresses, listen_host);
    }
    return names;
}

http::TlsFiles ensure_self_signed(const fs::path& directory, const SelfSignedNames& names) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw TlsSetupError("Cannot create the directory " + directory.string() + ": " + ec.message());
    // Applied even to an existing directory, so its permissions are tightened each time.
    if (::chmod(directory.c_str(), 0700) != 0) {
        throw TlsSetupError("Cannot make " + directory.string() + " owner-only: " + std::strerror(errno));
    }
    http::TlsFiles files{directory / CERTIFICATE_FILE, directory / KEY_FILE};
    if (self_signed_usable(files)) return files;
    make_certificate(directory, names);
    // 8760 hours divided by 24 logs 365 days.
    log::get("tls")->info("Made a self-signed TLS certificate in {}, valid for {} days", directory.string(),
                          std::chrono::duration_cast<std::chrono::hours>(SELF_SIGNED_LIFETIME).count() / 24);
    return files;
}

}  // namespace tc
