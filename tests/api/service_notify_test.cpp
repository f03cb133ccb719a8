// What the service manager hears from the server (Type=notify): READY=1 only once a request
// is answered, STOPPING=1 when it is told to stop, then an orderly exit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "http_client.hpp"
#include "server_process.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service manager's end: a datagram socket the server finds through NOTIFY_SOCKET.
class NotifySocket {
public:
    // Makes a private directory with mkdtemp so each instance gets its own socket path, then binds
    // an AF_UNIX datagram socket there; any failure throws, so a constructed object holds a bound
    // descriptor.
    NotifySocket() {
        char pattern[] = "/tmp/notify-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = pattern;
        path_ = directory_ / "notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address keeps the last byte of sun_path as the terminator, so a longer path
        // is cut short instead of overflowing.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the notify socket");
        }
    }
    // Removing the directory also deletes the socket file, so the path names nothing afterwards;
    // removal errors are ignored.
    ~NotifySocket() {
        ::close(fd_);
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    const fs::path& path() const { return path_; }

    // The next message, or "" when none arrives in time.
    std::string next(std::chrono::milliseconds timeout) const {
        pollfd entry{fd_, POLLIN, 0};
        // poll gives 0 on timeout and -1 on error; both, like anything but one ready descriptor,
        // yield the empty string.
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return "";
        char buffer[4096];
        // Each recv takes exactly one datagram, so separate notifications are never merged; one
        // longer than 4096 bytes is truncated.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

private:
    fs::path directory_;
    fs::path path_;
    int fd_ = -1;
};

TEST(ServiceNotify, ReadyWhenAnsweringAndStoppingAtSigterm) {
    NotifySocket manager;
    ServerProcess server(ServerOptions().with_env("NOTIFY_SOCKET", manager.path().string()));
    server.spawn();

    const std::string ready = manager.next(10s);
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << server.describe();
    EXPECT_NE(ready.find("STATUS=Serving on http://127.0.0.1:" + std::to_string(server.port()) + "/"),
              std::string::npos)
        << ready;
    // Ready means answering: no retry, no wait.
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    // Any further message within 200 ms fails the test, so nothing may follow READY until the
    // stop.
    EXPECT_EQ(manager.next(200ms), "") << "a second message before any stop";

    server.signal(SIGTERM);
    const std::string stopping = manager.next(5s);
    EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping << server.describe();
    // An empty optional means no exit within 15 seconds, and the ASSERT stops before it is
    // dereferenced; exit code 0 marks the orderly exit.
    const auto status = server.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << server.describe();
    EXPECT_EQ(*status, 0) << server.describe();
}

TEST(ServiceNotify, AManagerThatIsGoneDoesNotKeepTheServerFromServing) {
    fs::path missing;
    {
        NotifySocket gone;
        missing = gone.path();
    }
    ServerProcess server(ServerOptions().with_env("NOTIFY_SOCKET", missing.string()));
    server.start();
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(server.stop(), 0) << server.describe();
}

}  // namespace
}  // namespace tc::api_test
