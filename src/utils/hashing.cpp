/*
 * Provides SHA-256 hex digests of memory and of files, random hex strings from getrandom, and an
 * equality test whose time does not depend on where two equal-length strings differ. The private
 * Sha256 class owns an OpenSSL digest context that is started with a digest fetched once per
 * process. sha256_hex and sha256_file_hex feed that context and read its lower-case hex result,
 * which ends the digest. File hashing reads through a heap buffer sized to the file and retries
 * reads that a signal interrupted.
 */
#include "hashing.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tc {
namespace {

// Bounds on the file read buffer: 4 KiB for empty or tiny files, 1 MiB for large files or when
// fstat fails.
constexpr std::size_t MIN_CHUNK = 4096;
constexpr std::size_t MAX_CHUNK = 1 << 20;

// Fetched once: an implicit fetch on every digest costs a provider lookup each time.
const EVP_MD* sha256_digest() {
    // A null fetch result is cached as well, so every later call throws again without retrying the
    // fetch.
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (digest == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return digest;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
public:
    // A context that fails to start throws instead of producing an object whose update or hex
    // would use it; the unique_ptr member still frees the context when the constructor throws.
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex2(context_.get(), sha256_digest(), nullptr) != 1) {
            throw std::runtime_error("cannot start a SHA-256 digest");
        }
    }
    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    // EVP_DigestFinal_ex ends the digest, so each Sha256 yields one result; length is 32 for
    // SHA-256, giving 64 digits.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
            throw std::runtime_error("SHA-256 finish failed");
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first: byte 0xA5 becomes "a5".
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 0xF]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    struct Closer {
        int fd;
        // Closes the descriptor on every exit, including the throws from read and from Sha256.
        ~Closer() { ::close(fd); }
    } closer{fd};

    // A buffer fitted to the file (a configuration file is a few hundred KB at most) and not
    // zeroed first: this runs on every store write.
    struct stat status {};
    // Worked sizes: a 300-byte file gives 301, clamped up to 4096; a 5 MiB file gives more than 1
    // MiB, clamped down to 1 MiB chunks; a failed fstat or a negative size falls back to
    // MAX_CHUNK.
    const std::size_t fitted = ::fstat(fd, &status) == 0 && status.st_size >= 0
                                   ? static_cast<std::size_t>(status.st_size) + 1
                                   : MAX_CHUNK;
    const std::size_t chunk_size = std::clamp<std::size_t>(fitted, MIN_CHUNK, MAX_CHUNK);
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunk_size);
    Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.get(), chunk_size);
        if (n < 0) {
            // EINTR retries the same read; any other errno throws with the path in the message.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        hash.update(chunk.get(), static_cast<std::size_t>(n));
    }
    return hash.hex();
}

std::string random_hex(std::size_t bytes) {
    // bytes 0 skips the loop and returns an empty string.
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes) {
        // getrandom may return fewer bytes than asked, so filled advances until every byte is
        // written; flags 0 uses the urandom source, which blocks only until it is first seeded.
        const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // The length is not secret; only the content comparison must not stop early.
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp returns zero on equality and reads every byte whatever the position of the
    // first difference.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tc
