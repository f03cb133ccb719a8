// The TLS listener: requests and a WebSocket over TLS, the answer to plain HTTP on the TLS
// port, a handshake that never comes, refused certificate files, a reload after the files
// change, and the console's own self-signed certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "server_process.hpp"
#include "tls_client.hpp"

namespace tc::api_test {
namespace tls_tests {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A directory of its own for the files a test gives the server.
class ScratchDir {
public:
    // mkdtemp rewrites the trailing XXXXXX of the writable array in place, creates that directory
    // with mode 0700 and returns the array itself, so the path is copied into path_ while the
    // array still lives.
    ScratchDir() {
        char pattern[] = "/tmp/tc-tls-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // Removes the directory with everything the test wrote into it; the error_code overload keeps
    // a failed removal from throwing out of a destructor.
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Starts from default ServerOptions and hands the console its certificate and key through the two
// environment variables that turn its TLS on.
ServerOptions console_with(const TestCertificateFiles& files) {
    return ServerOptions()
        .with_env("TARNWICK_CONSOLE_TLS_CERT", files.certificate.string())
        .with_env("TARNWICK_CONSOLE_TLS_KEY", files.key.string());
}

// Runs the test server binary with the pair, and with a header time-out of one second, which the
// stalled-handshake test counts on when it expects a drop well under three seconds.
ServerOptions test_server_with(const TestCertificateFiles& files) {
    return ServerOptions()
        .with_binary(test_server_binary())
        .with_env("TEST_SERVER_TLS_CERT", files.certificate.string())
        .with_env("TEST_SERVER_TLS_KEY", files.key.string())
        .with_env("TEST_SERVER_HEADER_SECONDS", "1");
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a directory made 0700 compares equal to 0700u; a failed stat gives 0, which no expected
// mode equals.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A masked client frame of a short text message.
std::string masked_text_frame(std::string_view text) {
    std::string frame;
    // First byte: the FIN bit with opcode 1, a whole text message in one frame.
    frame += static_cast<char>(0x81);
    // Mask bit plus a length held in the low seven bits; "over tls" is 8 bytes, giving 0x88.
    frame += static_cast<char>(0x80 | text.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    // Each payload byte is XORed with mask[i % 4], so byte 5 uses 0x22; the server undoes it with
    // the same four bytes.
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
}

TEST(Tls, ConsoleAnswersOverTlsAndSaysSoAtStart) {
    ScratchDir dir;
    const TestCertificate certificate = make_test_certificate();
    ServerProcess server(console_with(write_test_certificate(dir.path(), "console", certificate)));
    server.start();

    TlsConnection connection(server.port());
    // The client offers h2 and http/1.1; the console is expected to settle on http/1.1.
    EXPECT_EQ(connection.alpn(), "http/1.1");
    EXPECT_THAT(connection.protocol_version(), ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
    // The fingerprint computed when the certificate was made must match the one read from the
    // handshake, proving the server uses exactly these files.
    EXPECT_EQ(connection.peer_fingerprint(), certificate.fingerprint);
    // Kept alive: two answers on one connection.
    for (int i = 0; i < 2; ++i) {
        connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const HttpResponse health = connection.read_response();
        EXPECT_EQ(health.status, 200);
        EXPECT_THAT(health.body, HasSubstr("healthy"));
    }
    // The start-up log names the https URL with the real port and the fingerprint, so an operator
    // can compare it with what a browser shows.
    EXPECT_THAT(server.log(), HasSubstr("Serving on https://127.0.0.1:" + std::to_string(server.port())));
    EXPECT_THAT(server.log(), HasSubstr(certificate.fingerprint));
}

TEST(Tls, PlainHttpOnTheTlsPortIsToldToUseHttps) {
    ScratchDir dir;
    ServerProcess server(console_with(write_test_certificate(dir.path(), "console", make_test_certificate())));
    server.start();
    HttpConnection plain(server.port());
    plain.send(HttpRequest("GET", "/health"));
    const HttpResponse answer = plain.read_response();
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.body, HasSubstr("https://"));
    EXPECT_TRUE(plain.peer_closed(3s));
    // The refused plain client leaves the listener working for TLS clients.
    EXPECT_EQ(https_get(server.port(), "/health").status, 200);
}

TEST(Tls, WebSocketRouteOverTls) {
    ScratchDir dir;
    ServerProcess server(test_server_with(write_test_certificate(dir.path(), "ws", make_test_certificate())));
    server.start();
    TlsConnection connection(server.port());
    // The WebSocket standard derives Sec-WebSocket-Accept from this key by SHA-1 and base64, so
    // the expected value in the next check is fixed by the key.
    connection.send("GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const HttpResponse upgrade = connection.read_response();
    ASSERT_EQ(upgrade.status, 101);
    EXPECT_EQ(upgrade.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Two messages on one upgraded connection show that TLS carries frames both ways more than
    // once.
    for (const std::string text : {"over tls", "twice"}) {
        connection.send(masked_text_frame(text));
        // Server frames are unmasked: the second byte holds the length with the mask bit clear, so
        // & 0x7f gives it, 5 for "twice".
        const std::string head = connection.read_exact(2);
        EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x81);
        EXPECT_EQ(connection.read_exact(static_cast<unsigned char>(head[1]) & 0x7f), text);
    }
}

// A client that connects and never starts its handshake is dropped at the header time-out,
// and meanwhile holds a place under the connection cap like any other connection.
TEST(Tls, StalledHandshakeIsDroppedAndCounted) {
    ScratchDir dir;
    // With a cap of one connection, the stalled client takes the only place.
    ServerProcess server(test_server_with(write_test_certificate(dir.path(), "stall", make_test_certificate()))
                             .with_env("TEST_SERVER_MAX_CONNECTIONS", "1"));
    server.start();
    // A plain TCP connection that never sends a ClientHello.
    HttpConnection stalled(server.port(), 5s);
    // Stalled in its handshake, the one connection is idle: a newcomer takes its place.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(https_get(server.port(), "/health").status, 200);
    // The newcomer being served means the idle stalled connection was the one given up, so it is
    // already closed.
    EXPECT_TRUE(stalled.peer_closed(100ms));

    // Nothing sent, or a handshake begun and left: either way gone by the time-out.
    for (const std::string& first_bytes : {std::string(), std::string("\x16\x03\x01\x02\x00\x01", 6)}) {
        HttpConnection second(server.port(), 5s);
        if (!first_bytes.empty()) second.send_raw(first_bytes);
        const auto started = std::chrono::steady_clock::now();
        // The streamed size, 0 or 6, in the failure message tells the two cases apart.
        EXPECT_TRUE(second.peer_closed(4s)) << first_bytes.size();
        // peer_closed may wait four seconds, but the close must come in under three, close to the
        // one-second header time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << first_bytes.size();
    }
}

TEST(Tls, UnusableFilesStopTheStartWithExitTwo) {
    ScratchDir dir;
    const TestCertificateFiles good = write_test_certificate(dir.path(), "good", make_test_certificate());
    const TestCertificateFiles other = write_test_certificate(dir.path(), "other", make_test_certificate());
    write_file(dir.path() / "garbage.pem", "not a certificate\n");
    // The env map replaces the options' whole environment at the assignment below, so each case
    // runs with only its own variables.
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        const char* says;
    };
    const std::string missing = (dir.path() / "missing.pem").string();
    const Case cases[] = {
        {"missing certificate", {{"TARNWICK_CONSOLE_TLS_CERT", missing}, {"TARNWICK_CONSOLE_TLS_KEY", good.key.string()}},
         "Cannot read the TLS certificate file"},
        {"missing key", {{"TARNWICK_CONSOLE_TLS_CERT", good.certificate.string()}, {"TARNWICK_CONSOLE_TLS_KEY", missing}},
         "Cannot read the TLS key file"},
        {"key is a directory",
         {{"TARNWICK_CONSOLE_TLS_CERT", good.certificate.string()}, {"TARNWICK_CONSOLE_TLS_KEY", dir.path().string()}},
         "is a directory"},
        {"garbage certificate",
         {{"TARNWICK_CONSOLE_TLS_CERT", (dir.path() / "garbage.pem").string()},
          {"TARNWICK_CONSOLE_TLS_KEY", good.key.string()}},
         "holds no usable PEM certificate"},
        {"mismatched key",
         {{"TARNWICK_CONSOLE_TLS_CERT", good.certificate.string()}, {"TARNWICK_CONSOLE_TLS_KEY", other.key.string()}},
         "does not belong to the certificate"},
        {"certificate alone", {{"TARNWICK_CONSOLE_TLS_CERT", good.certificate.string()}}, "must be set together"},
        {"unknown mode", {{"TARNWICK_CONSOLE_TLS", "yes"}}, "TARNWICK_CONSOLE_TLS must be 'self-signed' or 'off'"},
        {"both ways", {{"TARNWICK_CONSOLE_TLS", "self-signed"}, {"TARNWICK_CONSOLE_TLS_CERT", good.certificate.string()},
                       {"TARNWICK_CONSOLE_TLS_KEY", good.key.string()}},
         "cannot be combined"},
    };
    // spawn rather than start, since the process is expected to stop before it serves, with exit
    // status 2 and a message naming the problem.
    for (const Case& c : cases) {
        ServerOptions options;
        options.env = c.env;
        ServerProcess server(options);
        server.spawn();
        EXPECT_EQ(server.wait_exit(10s), 2) << c.name;
        EXPECT_THAT(server.log(), HasSubstr(c.says)) << c.name;
    }
}

TEST(Tls, KeyReadableByOthersStartsWithAWarning) {
    ScratchDir dir;
    const TestCertificateFiles files = write_test_certificate(dir.path(), "open", make_test_certificate());
    // Turns the 0600 key into 0604; the server warns but still starts and serves.
    std::filesystem::permissions(files.key, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    ServerProcess server(console_with(files));
    server.start();
    EXPECT_THAT(server.log(), HasSubstr("can be read by group or others"));
    EXPECT_EQ(https_get(server.port(), "/health").status, 200);
}

// New connections get the new certificate once the files change; a version that does not
// load is reported and the last good one kept.
TEST(Tls, ChangedFilesAreReloadedAtThePeriodicCheck) {
    ScratchDir dir;
    const TestCertificate first = make_test_certificate();
    const TestCertificateFiles files = write_test_certificate(dir.path(), "live", first);
    // A one-second periodic check drives the reload, so a change is seen within the five-second
    // wait below.
    ServerProcess server(console_with(files).with_env("BACKUP_CHECK_INTERVAL_SECONDS", "1"));
    server.start();
    TlsConnection kept(server.port());
    EXPECT_EQ(kept.peer_fingerprint(), first.fingerprint);

    const TestCertificate renewed = make_test_certificate();
    // Same stem, so the live files are overwritten in place, not added beside them.
    write_test_certificate(dir.path(), "live", renewed);
    // Each try opens a fresh connection, since only new handshakes see the reloaded certificate.
    EXPECT_TRUE(eventually([&] { return TlsConnection(server.port()).peer_fingerprint() == renewed.fingerprint; }, 5s));
    // The connection opened before the change goes on with its own session.
    kept.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(kept.read_response().status, 200);

    // A key that belongs to another certificate: refused, logged, the renewed one stays.
    write_file(files.key, make_test_certificate().key_pem);
    EXPECT_TRUE(server.wait_for_log("cannot be used", 5s));
    EXPECT_THAT(server.log(), HasSubstr("does not belong to the certificate"));
    // After the refused reload, new connections still get the renewed certificate.
    EXPECT_EQ(TlsConnection(server.port()).peer_fingerprint(), renewed.fingerprint);
}

TEST(Tls, SelfSignedCertificateIsMadeOnceKeptPrivateAndRenewedNearItsEnd) {
    ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_TLS", "self-signed"));
    server.start();
    // The self-signed mode keeps its pair in console-tls under the server's data directory.
    const std::filesystem::path dir = server.tarnwick_dir() / "console-tls";
    const CertificateSummary made = summarize_certificate(dir / "certificate.pem");
    // The directory is private to its owner and the key is readable only by the owner.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
    EXPECT_EQ(made.key_type, "EC P-256");
    EXPECT_THAT(made.subject_alt_names, HasSubstr("DNS:localhost"));
    EXPECT_THAT(made.subject_alt_names, HasSubstr("IP Address:127.0.0.1"));
    // About one year of validity, allowing a day either way.
    EXPECT_NEAR(made.valid_days, 365, 1);
    EXPECT_EQ(TlsConnection(server.port()).peer_fingerprint(), made.fingerprint);
    EXPECT_THAT(server.log(), HasSubstr(made.fingerprint));
    EXPECT_EQ(server.stop(), 0);

    // The next start uses it again and prints its fingerprint again.
    server.start();
    EXPECT_EQ(TlsConnection(server.port()).peer_fingerprint(), made.fingerprint);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(summarize_certificate(dir / "certificate.pem").fingerprint, made.fingerprint);

    // Ten days before its end it is made anew at start.
    write_test_certificate(dir, "ending", make_test_certificate(10));
    std::filesystem::rename(dir / "ending.crt", dir / "certificate.pem");
    std::filesystem::rename(dir / "ending.key", dir / "key.pem");
    server.start();
    const CertificateSummary renewed = summarize_certificate(dir / "certificate.pem");
    // A different fingerprint with a full year shows the near-expiry certificate was replaced at
    // start.
    EXPECT_NE(renewed.fingerprint, made.fingerprint);
    EXPECT_NEAR(renewed.valid_days, 365, 1);
    EXPECT_EQ(TlsConnection(server.port()).peer_fingerprint(), renewed.fingerprint);
}

// With a token on a public address the start-up lines say the token travels in clear,
// unless TLS is on.
TEST(Tls, PlainHttpWithATokenOnAPublicAddressIsWarnedAbout) {
    const char* warning = "cross the network unencrypted";
    // A token with the listener on all addresses and no TLS: the start-up log warns that the token
    // travels unencrypted and suggests TARNWICK_CONSOLE_TLS=self-signed.
    ServerProcess plain(ServerOptions()
                            .with_env("TARNWICK_CONSOLE_API_TOKEN", "a-token-long-enough-for-the-check")
                            .with_env("APP_HOST", "0.0.0.0"));
    plain.start();
    EXPECT_THAT(plain.log(), HasSubstr(warning));
    EXPECT_THAT(plain.log(), HasSubstr("TARNWICK_CONSOLE_TLS=self-signed"));

    ScratchDir dir;
    // The same token and address with TLS on must start without that warning.
    ServerProcess secure(console_with(write_test_certificate(dir.path(), "public", make_test_certificate()))
                             .with_env("TARNWICK_CONSOLE_API_TOKEN", "a-token-long-enough-for-the-check")
                             .with_env("APP_HOST", "0.0.0.0"));
    secure.start();
    EXPECT_THAT(secure.log(), Not(HasSubstr(warning)));
}

}  // namespace tls_tests
}  // namespace tc::api_test
