// Terminal sessions on real pseudo-terminals, each driven on a fresh event loop: start and
// its failure, the shell's environment, input the terminal cannot take at once, the bounded
// output queue, a shell that ends by itself, and the close of a shell that ignores the
// termination request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "async/event_loop.hpp"
#include "services/terminal/terminal_manager.hpp"
#include "services/terminal/terminal_session.hpp"
#include "utils/logging.hpp"

namespace tc::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A private temporary directory that serves as the shell's HOME and holds test scripts; it is
// removed recursively on destruction, with errors ignored.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "tc-terminal-XXXXXX").string();
        // mkdtemp fills the XXXXXX in place, so afterwards `pattern` holds the path of the
        // directory it created.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // An executable script to run as the session's shell.
    std::string script(const std::string& name, const std::string& body) const {
        const fs::path file = path_ / name;
        // The temporary stream writes the file and closes it before the permissions are set;
        // owner_all gives the owner read, write and execute, so the script can be run as a shell.
        std::ofstream(file) << "#!/bin/sh\n" << body;
        fs::permissions(file, fs::perms::owner_all);
        return file.string();
    }

private:
    fs::path path_;
};

// Runs `body` as a task on a fresh loop until it ends; rethrows its failure.
void run_on_loop(const std::function<async::Task<void>(async::EventLoop&)>& body) {
    async::EventLoop loop(2);
    std::exception_ptr failure;
    bool finished = false;
    // The completion callback records any exception and stops the loop, so run() returns as soon
    // as `body` ends.
    loop.spawn(body(loop), [&](std::exception_ptr error, std::optional<std::monostate>) {
        failure = error;
        finished = true;
        loop.stop();
    });
    loop.run();
    // If run() returned without the callback having fired, the loop ran out of work while `body`
    // was still suspended.
    ASSERT_TRUE(finished) << "the loop ran out of work before the test ended";
    if (failure) std::rethrow_exception(failure);
}

// Reads output until it contains `expected` or `limit` passes; returns everything read.
async::Task<std::string> read_until(TerminalSession& session, std::string expected,
                                    std::chrono::milliseconds limit = 10s) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A nullopt chunk adds nothing; the deadline is only checked between reads, so a read that
    // blocks for a long time can overrun it.
    while (text.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> chunk = co_await session.read_output();
        if (chunk) text += *chunk;
    }
    co_return text;
}

// Signal 0 only checks that the process exists; ESRCH means there is no such pid. A zombie that
// has not been reaped still counts as present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class TerminalSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::init();
        log::redirect_output_for_testing(&log_);
        // HOME is saved and then pointed at the scratch directory, so a shell that starts in its
        // home shows that path from pwd; TearDown restores HOME only if it was set before.
        saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        log::redirect_output_for_testing(nullptr);
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        // The captured log is printed only for failed tests.
        if (HasFailure()) std::cerr << "--- log ---\n" << log_.str() << "--- end of log ---\n";
    }
    std::string log_text() {
        // Flushes first so that buffered log lines have reached `log_` before it is read.
        spdlog::default_logger()->flush();
        return log_.str();
    }

    ScratchDir dir_;
    std::ostringstream log_;
    std::optional<std::string> saved_home_;
};

// A shell that cannot be executed: start() fails, and every later operation reports failure
// instead of throwing, including read_output, which yields nullopt; close() still runs and logs.
TEST_F(TerminalSessionTest, AShellThatCannotStartLeavesASessionThatIsNotAlive) {
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, std::string("/nonexistent/shell"));
        EXPECT_EQ(session.shell(), "/nonexistent/shell");
        EXPECT_FALSE(session.start());
        EXPECT_FALSE(session.is_alive());
        EXPECT_FALSE(session.pid().has_value());
        EXPECT_FALSE(session.write("ls\n"));
        EXPECT_FALSE(session.resize(100, 30));
        std::optional<std::string> chunk = co_await session.read_output();
        EXPECT_FALSE(chunk.has_value());
        co_await session.close();
    });
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Failed to start terminal session: cannot run /nonexistent/shell: No such file"));
    EXPECT_THAT(log, HasSubstr("Write failed: process not alive"));
    EXPECT_THAT(log, HasSubstr("Terminal session closed"));
}

TEST_F(TerminalSessionTest, TheShellSeesItsTerminalHomeAndWindowSize) {
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 100, 30, std::string("/bin/sh"));
        EXPECT_TRUE(session.start());
        EXPECT_TRUE(session.is_alive());
        // stty size prints rows then columns, so a 100 by 30 terminal yields "30 100", which marks
        // the end of the reply.
        EXPECT_TRUE(session.write("echo \"T=$TERM C=$COLUMNS L=$LINES P=$(pwd)\"; stty size\n"));
        const std::string expected = "T=xterm-256color C=100 L=30 P=" + dir_.path().string();
        std::string text = co_await read_until(session, "30 100\r\n");
        EXPECT_THAT(text, HasSubstr(expected));
        EXPECT_THAT(text, HasSubstr("30 100\r\n"));

        EXPECT_TRUE(session.resize(120, 40));
        EXPECT_EQ(session.cols(), 120);
        EXPECT_EQ(session.rows(), 40);
        // 70000 columns is rejected and logged, as checked after the loop ends; the size stays at
        // 120.
        EXPECT_FALSE(session.resize(70000, 40));  // more than a terminal holds: unchanged
        EXPECT_EQ(session.cols(), 120);
        EXPECT_TRUE(session.write("echo \"C=$COLUMNS L=$LINES\"; stty size\n"));
        text = co_await read_until(session, "40 120\r\n");
        // COLUMNS and LINES are fixed when the shell starts, so after the resize only stty, which
        // reads the terminal's window size, shows 40 by 120.
        EXPECT_THAT(text, HasSubstr("C=100 L=30"));  // the start values stay
        EXPECT_THAT(text, HasSubstr("40 120\r\n"));
        co_await session.close();
        EXPECT_FALSE(session.is_alive());
    });
    EXPECT_THAT(log_text(), HasSubstr("Failed to resize PTY: cols 70000 is out of range"));
}

TEST_F(TerminalSessionTest, TheShellHoldsNoDescriptorOfTheServer) {
    // Not close-on-exec, like the server's sockets.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, std::string("/bin/sh"));
        EXPECT_TRUE(session.start());
        // The arithmetic is evaluated by the shell, so the echoed command line, which still holds
        // $((1+1)), cannot match leak-2 or -4; only the printed result can.
        EXPECT_TRUE(session.write("if ls -l /proc/$$/fd/ | grep -q null; then echo leak-$((1+1)); "
                                  "else echo clean-$((2+2)); fi\n"));
        const std::string text = co_await read_until(session, "-4\r\n");
        EXPECT_THAT(text, HasSubstr("clean-4"));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("leak-2")));
        co_await session.close();
    });
    ::close(leaked);
}

TEST_F(TerminalSessionTest, InputTheTerminalCannotTakeAtOnceFollowsWhenItCan) {
    const fs::path received = dir_.path() / "received";
    const std::string shell = dir_.script(
        "slow-reader", "stty raw -echo\necho ready\nsleep 1\nhead -c 300000 > '" + received.string() + "'\necho done\nsleep 30\n");
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, shell);
        EXPECT_TRUE(session.start());
        co_await read_until(session, "ready");
        // Far more than the terminal buffers: the rest waits in the session, not in write().
        const auto before = std::chrono::steady_clock::now();
        // 300000 bytes cannot all fit in the terminal's buffer, yet write() returns within 500 ms;
        // the rest is queued in the session and delivered as the reader drains.
        EXPECT_TRUE(session.write(std::string(300000, 'x')));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
        const std::string text = co_await read_until(session, "done", 20s);
        EXPECT_THAT(text, HasSubstr("done"));
        co_await session.close();
    });
    std::error_code ec;
    // Every queued byte reached the reader.
    EXPECT_EQ(fs::file_size(received, ec), 300000u);
}

TEST_F(TerminalSessionTest, OutputNobodyTakesStopsAtTheQueueBound) {
    // yes writes without end, so with nobody reading, only the session's queue bound stops the
    // output from piling up.
    const std::string shell = dir_.script("flood", "exec yes flooding-the-terminal\n");
    pid_t pid = -1;
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, shell);
        EXPECT_TRUE(session.start());
        pid = *session.pid();
        co_await loop.sleep(1000ms);
        // The queue may overshoot the limit by at most one read of READ_SIZE bytes.
        const std::size_t bound = OUTPUT_QUEUE_LIMIT + READ_SIZE;
        EXPECT_GE(session.queued_bytes(), OUTPUT_QUEUE_LIMIT);
        EXPECT_LE(session.queued_bytes(), bound);
        // Taking output makes room; the reading goes on once half the queue is gone (not at
        // every chunk taken), within the bound again, however the last read before the pause fell.
        for (int round = 0; round < 6; ++round) {
            for (int i = 0; i < 20; ++i) {
                std::optional<std::string> chunk = co_await session.read_output();
                EXPECT_TRUE(chunk.has_value());
            }
            // After twenty chunks the queue is still above the resume mark, so no new output
            // arrives during the 100 ms wait.
            const std::size_t still_paused = session.queued_bytes();
            co_await loop.sleep(100ms);
            EXPECT_EQ(session.queued_bytes(), still_paused) << "round " << round;
            // Drains down to OUTPUT_QUEUE_RESUME_AT, the point at which reading is to start again.
            while (session.queued_bytes() > OUTPUT_QUEUE_RESUME_AT) {
                std::optional<std::string> chunk = co_await session.read_output();
                EXPECT_TRUE(chunk.has_value());
            }
            // Within 250 ms, reading has resumed and filled the queue back up to the limit, but no
            // further than the bound.
            co_await loop.sleep(250ms);
            EXPECT_GE(session.queued_bytes(), OUTPUT_QUEUE_LIMIT) << "round " << round;
            EXPECT_LE(session.queued_bytes(), bound) << "round " << round;
        }
        EXPECT_TRUE(session.is_alive());
        co_await session.close();
        // close() discards everything still queued.
        EXPECT_EQ(session.queued_bytes(), 0u);
    });
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(TerminalSessionTest, AShellThatEndsLeavesItsLastOutputReadable) {
    const std::string shell = dir_.script("short", "echo last-words\nexit 3\n");
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, shell);
        EXPECT_TRUE(session.start());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (session.is_alive() && std::chrono::steady_clock::now() < deadline) co_await loop.sleep(20ms);
        EXPECT_FALSE(session.is_alive());
        EXPECT_FALSE(session.write("more\n"));
        std::string text;
        // Reads until read_output yields nullopt, which here follows once the output of the ended
        // shell is used up.
        for (;;) {
            std::optional<std::string> chunk = co_await session.read_output();
            if (!chunk) break;
            text += *chunk;
        }
        EXPECT_THAT(text, HasSubstr("last-words"));
        co_await session.close();
        // A second close() is allowed; the log below must contain "Terminal session closed"
        // exactly twice, once per call.
        co_await session.close();
    });
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Write failed: process not alive"));
    std::size_t closed = 0;
    for (auto at = log.find("Terminal session closed"); at != std::string::npos;
         at = log.find("Terminal session closed", at + 1)) {
        ++closed;
    }
    EXPECT_EQ(closed, 2u);
}

TEST_F(TerminalSessionTest, AShellThatLetsGoOfItsTerminalStaysAliveAndQuiet) {
    // The script redirects all three of its standard streams away from the terminal, then keeps
    // running for 30 s.
    const std::string shell = dir_.script("detached", "echo letting-go\nexec </dev/null >/dev/null 2>&1\nsleep 30\n");
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, shell);
        EXPECT_TRUE(session.start());
        co_await read_until(session, "letting-go");
        co_await loop.sleep(200ms);  // the end of its output has been read by now
        // Nothing more can be read, but the shell runs: a wait for output really waits.
        const auto before = std::chrono::steady_clock::now();
        const std::optional<std::chrono::steady_clock::duration> wait = 300ms;
        // With nothing left to read and the shell still alive, a wait of 300 ms must actually
        // elapse before nullopt is returned; the 250 ms lower bound leaves slack for timer
        // precision.
        std::optional<std::string> chunk = co_await session.read_output(wait);
        EXPECT_FALSE(chunk.has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
        EXPECT_TRUE(session.is_alive());
        co_await session.close();
    });
}

TEST_F(TerminalSessionTest, AShellThatIgnoresTheTerminationRequestIsKilled) {
    // trap '' makes the shell ignore HUP and TERM, so close() can end it only by escalating to
    // SIGKILL.
    const std::string shell = dir_.script("stubborn", "trap '' HUP TERM\necho ready\nwhile :; do sleep 1; done\n");
    pid_t pid = -1;
    std::chrono::steady_clock::duration took{};
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalSession session(loop, 80, 24, shell);
        EXPECT_TRUE(session.start());
        pid = *session.pid();
        co_await read_until(session, "ready");
        const auto before = std::chrono::steady_clock::now();
        co_await session.close();
        took = std::chrono::steady_clock::now() - before;
    });
    EXPECT_TRUE(process_gone(pid));
    // SIGKILL comes once the 2 s after the termination request have passed.
    EXPECT_GE(took, 1900ms);
    // The upper bound is both waits plus one second of slack.
    EXPECT_LE(took, TERMINATE_WAIT + KILL_WAIT + 1s);
}

TEST_F(TerminalSessionTest, TheManagerReplacesASessionUnderTheSameId) {
    pid_t first = -1;
    pid_t second = -1;
    run_on_loop([&](async::EventLoop& loop) -> async::Task<void> {
        TerminalManager manager;
        const std::string shell = "/bin/sh";
        // Creating a session under an id that is already taken closes the old session before
        // starting the new one.
        auto one = co_await manager.create_session(loop, "ws_1", 80, 24, shell);
        first = *one->pid();
        auto two = co_await manager.create_session(loop, "ws_1", 80, 24, shell);
        second = *two->pid();
        // The first shell is already gone by the time the second create_session returns.
        EXPECT_TRUE(process_gone(first));  // closed before the new one started
        EXPECT_FALSE(one->is_alive());
        EXPECT_EQ(manager.get_session("ws_1"), two);
        // A session whose shell fails to start is still returned and registered under its id.
        auto failed = co_await manager.create_session(loop, "ws_2", 80, 24, std::string("/nonexistent"));
        EXPECT_FALSE(failed->is_alive());
        EXPECT_EQ(manager.get_session("ws_2"), failed);  // registered all the same
        // Closing an id that was never registered must not throw; a throw would fail the test
        // through run_on_loop.
        co_await manager.close_session("unknown");
        co_await manager.close_all();
        EXPECT_EQ(manager.size(), 0u);
        EXPECT_EQ(manager.get_session("ws_1"), nullptr);
    });
    // Distinct pids show that a new shell was really started under the reused id.
    EXPECT_NE(first, second);
    EXPECT_TRUE(process_gone(second));
}

}  // namespace
}  // namespace tc::terminal
