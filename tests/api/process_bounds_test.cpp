// /api/process/...: the time limits of the gateway's commands and the one run per kind
// (a command never runs for ever, and retries never start a child each). The server here runs with limits of 2 seconds for one
// command and 4 seconds for an upgrade or reinstall.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "shared_server.hpp"
#include "stand_ins.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBoundsToken = "process-bounds-token-1234";
const Headers kBoundsAuth{{"Authorization", std::string("Bearer ") + kBoundsToken}};

const std::string kStartTimedOut = "Command timed out after 2 seconds: tarnwick gateway start\n";

HttpResponse post_bounded(std::uint16_t port, const std::string& path) { return http_post_json(port, path, "{}", kBoundsAuth); }

// The server's open descriptors.
std::size_t open_descriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

// The direct children of a process, over all its threads.
std::set<pid_t> children_of(pid_t pid) {
    std::set<pid_t> children;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) children.insert(child);
    }
    return children;
}

// Processes other than `except` that run with HOME=`home` and are not zombies: the
// commands the server started and whatever they started in turn.
std::vector<pid_t> processes_of_home(const fs::path& home, pid_t except) {
    const std::string marker = "HOME=" + home.string();
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == except || pid == ::getpid()) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        bool matches = false;
        for (std::string variable; std::getline(environ, variable, '\0');) {
            if (variable == marker) matches = true;
        }
        if (!matches) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        found.push_back(pid);
    }
    return found;
}

std::string describe(const std::vector<pid_t>& pids) {
    std::ostringstream text;
    for (pid_t pid : pids) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        text << pid << ": " << command << "\n";
    }
    return text.str();
}

struct BoundedServer {
    static ServerOptions options() {
        return ServerOptions()
            .with_env("TARNWICK_CONSOLE_API_TOKEN", kBoundsToken)
            .with_env("TARNWICK_CONSOLE_COMMAND_TIMEOUT_SECONDS", "2")
            .with_env("TARNWICK_CONSOLE_UPGRADE_TIMEOUT_SECONDS", "4")
            .with_home_file(".tarnwick/tarnwick.json", R"({"v": 0})");
    }
};

class ProcessBoundsTest : public SharedServerTest<BoundedServer> {
protected:
    void SetUp() override {
        SharedServerTest::SetUp();
        if (HasFatalFailure()) return;
        reset_stand_ins(server());
    }

    void TearDown() override {
        // Should the server leave any behind, they must still not outlive the test.
        for (pid_t pid : processes_of_home(server().home(), server().pid())) ::kill(pid, SIGKILL);
        SharedServerTest::TearDown();
    }

    bool nothing_left() {
        return eventually([&] { return processes_of_home(server().home(), server().pid()).empty(); }, 10s);
    }

    // The descriptor count once it has held still for a moment.
    std::size_t settled_descriptors() {
        std::size_t last = open_descriptors(server().pid());
        for (int round = 0; round < 50; ++round) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = open_descriptors(server().pid());
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    // Samples the server's children until `done`: the most seen at once.
    std::size_t most_children_while(const std::function<bool()>& done) {
        std::size_t most = 0;
        while (!done()) {
            most = std::max(most, children_of(server().pid()).size());
            std::this_thread::sleep_for(5ms);
        }
        return most;
    }

    static void expect_start_timed_out(const HttpResponse& response) {
        ASSERT_EQ(response.status, 200) << response.body;
        const Json answer = response.json();
        EXPECT_EQ(answer.value("success", false), true);
        EXPECT_EQ(answer.value("message", ""), "Tarnwick start command executed");
        EXPECT_EQ(answer.value("command", ""), "tarnwick gateway start");
        EXPECT_TRUE(answer.at("pid").is_null());
        EXPECT_EQ(answer.value("output", "x"), "");
        EXPECT_EQ(answer.at("error"), kStartTimedOut);
    }
};

// Today's fault: retried starts of a hanging gateway piled up children and descriptors.
// Now five concurrent starts share one child, each retry after them gets one child of its
// own in turn, every caller hears of the time-out, and nothing is left afterwards.
TEST_F(ProcessBoundsTest, HangingStartRetriedLeavesOneChildAtATimeAndNothingBehind) {
    // A first command, so that whatever the server opens once for good is open before the count.
    ASSERT_EQ(post_bounded(port(), "/api/process/stop").status, 200);
    ASSERT_TRUE(nothing_left()) << describe(processes_of_home(server().home(), server().pid()));
    const std::size_t descriptors_before = settled_descriptors();
    control(server(), {"TARNWICK_STANDIN_START_HANG=1"});
    const std::size_t calls_before = calls(server()).size();

    std::vector<std::future<HttpResponse>> concurrent;
    concurrent.push_back(std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/start"); }));
    ASSERT_TRUE(eventually([&] { return calls(server()).size() == calls_before + 1; }, 5s));
    for (int i = 0; i < 4; ++i) {
        concurrent.push_back(std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/start"); }));
    }
    std::atomic<std::size_t> answered = 0;
    std::thread collector([&] {
        for (auto& answer : concurrent) answer.wait();
        answered = concurrent.size();
    });
    const std::size_t most = most_children_while([&] { return answered == concurrent.size(); });
    collector.join();
    EXPECT_EQ(most, 1u);
    for (auto& answer : concurrent) expect_start_timed_out(answer.get());
    EXPECT_EQ(calls(server()).size(), calls_before + 1);  // one child for the five

    for (int retry = 1; retry <= 3; ++retry) {
        auto answer = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/start"); });
        const std::size_t most_now =
            most_children_while([&] { return answer.wait_for(0s) == std::future_status::ready; });
        EXPECT_LE(most_now, 1u) << retry;
        expect_start_timed_out(answer.get());
        EXPECT_EQ(calls(server()).size(), calls_before + 1 + retry);
    }

    EXPECT_TRUE(nothing_left()) << describe(processes_of_home(server().home(), server().pid()));
    EXPECT_TRUE(children_of(server().pid()).empty());
    EXPECT_TRUE(eventually([&] { return open_descriptors(server().pid()) == descriptors_before; }, 10s))
        << "before " << descriptors_before << ", now " << open_descriptors(server().pid());
}

// A hanging command that ignores SIGTERM (and so does what it started): SIGKILL follows
// after the grace, the callers still get the time-out, and nothing is left.
TEST_F(ProcessBoundsTest, HangDeafToTermIsKilledAfterTheGrace) {
    control(server(), {"TARNWICK_STANDIN_START_HANG=1", "TARNWICK_STANDIN_START_IGNORE_TERM=1"});
    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/start"); });
    ASSERT_TRUE(eventually([&] { return calls(server()).size() == 1; }, 5s));
    auto second = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/start"); });
    expect_start_timed_out(first.get());
    expect_start_timed_out(second.get());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 15s);  // the limit and the 2-second grace, not the hour the stand-in sleeps
    EXPECT_EQ(calls(server()).size(), 1u);
    EXPECT_TRUE(nothing_left()) << describe(processes_of_home(server().home(), server().pid()));
}

// The other kinds answer a time-out in their own forms. (That the output written until then
// is kept is shown by the unit tests; here it could not be sure to arrive within the limit.)
TEST_F(ProcessBoundsTest, EachKindAnswersItsTimeOut) {
    control(server(), {"TARNWICK_STANDIN_HEALTH_HANG=1", "TARNWICK_STANDIN_DOCTOR_HANG=1",
                       "TARNWICK_STANDIN_STOP_HANG=1", "TARNWICK_STANDIN_RESTART_HANG=1"});
    auto status = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/status"); });
    auto doctor = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/doctor"); });
    auto stop = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/stop"); });
    auto restart = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/restart"); });

    const HttpResponse status_answer = status.get();
    ASSERT_EQ(status_answer.status, 200);
    const Json health = status_answer.json();
    EXPECT_EQ(health.value("message", ""), "Tarnwick health status retrieved");
    EXPECT_TRUE(health.at("health_data").is_null());
    EXPECT_EQ(health.value("healthy", true), false);
    EXPECT_EQ(health.value("raw_output", "x"), "");
    EXPECT_EQ(health.at("error"), "Command timed out after 2 seconds: tarnwick gateway health --json\n");

    const HttpResponse doctor_answer = doctor.get();
    ASSERT_EQ(doctor_answer.status, 200);
    const Json repaired = doctor_answer.json();
    EXPECT_EQ(repaired.value("message", ""), "Tarnwick doctor command executed");
    EXPECT_EQ(repaired.at("fixed_issues"), Json::array());
    EXPECT_EQ(repaired.at("error"),
              "Command timed out after 2 seconds: tarnwick doctor --fix --yes --non-interactive\n");

    const HttpResponse stop_answer = stop.get();
    ASSERT_EQ(stop_answer.status, 200);
    EXPECT_EQ(stop_answer.json().value("message", ""), "Tarnwick stop command executed");
    EXPECT_EQ(stop_answer.json().at("error"), "Command timed out after 2 seconds: tarnwick gateway stop\n");
    const HttpResponse restart_answer = restart.get();
    ASSERT_EQ(restart_answer.status, 200);
    EXPECT_EQ(restart_answer.json().value("message", ""), "Tarnwick restart command executed");
    EXPECT_EQ(restart_answer.json().at("error"), "Command timed out after 2 seconds: tarnwick gateway restart\n");
    EXPECT_TRUE(nothing_left()) << describe(processes_of_home(server().home(), server().pid()));
}

// An upgrade or reinstall is bounded as a whole (4 seconds here): the step running when the
// time passes is stopped, the answer is the "failed" one with the time-out as its error,
// and no later step runs. Two upgrades at once share one run.
TEST_F(ProcessBoundsTest, UpgradeAndReinstallAreBoundedAsAWhole) {
    control(server(), {"TARNWICK_STANDIN_NPM_INSTALL_HANG=1"});
    auto first = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/upgrade"); });
    ASSERT_TRUE(eventually([&] { return calls(server()).size() == 1; }, 5s));
    auto second = std::async(std::launch::async, [&] { return post_bounded(port(), "/api/process/upgrade"); });
    const HttpResponse first_answer = first.get();
    const HttpResponse second_answer = second.get();
    ASSERT_EQ(first_answer.status, 200);
    ASSERT_EQ(second_answer.status, 200);
    const Json upgrade = first_answer.json();
    EXPECT_EQ(second_answer.json(), upgrade);
    EXPECT_EQ(upgrade.value("message", ""), "Tarnwick upgrade failed");
    EXPECT_EQ(upgrade.at("step_outputs"), Json::array({"$ npm install -g tarnwick@latest\n"}));
    EXPECT_EQ(upgrade.at("error"), "Tarnwick upgrade timed out after 4 seconds in: npm install -g tarnwick@latest\n");
    EXPECT_EQ(upgrade.value("patch_success", true), false);
    EXPECT_EQ(upgrade.value("patch_message", "x"), "");
    EXPECT_EQ(calls(server()).size(), 1u);

    // The last step of a reinstall hangs: the two before it stay done.
    control(server(), {"TARNWICK_STANDIN_RESTART_HANG=1"});
    const HttpResponse reinstall = post_bounded(port(), "/api/process/reinstall");
    ASSERT_EQ(reinstall.status, 200);
    const Json answer = reinstall.json();
    EXPECT_EQ(answer.value("message", ""), "Tarnwick reinstall failed");
    EXPECT_EQ(answer.at("step_outputs"), Json::array({"$ npm install -g tarnwick@latest\nchanged 1 package in 0.1s\n",
                                                      "$ tarnwick gateway install --force\nGateway service installed\n",
                                                      "$ tarnwick gateway restart\n"}));
    EXPECT_EQ(answer.at("error"), "Tarnwick reinstall timed out after 4 seconds in: tarnwick gateway restart\n");
    EXPECT_TRUE(nothing_left()) << describe(processes_of_home(server().home(), server().pid()));
}

// Within the limit nothing changes.
TEST_F(ProcessBoundsTest, CommandsWithinTheLimitAnswerAsBefore) {
    HttpResponse started = post_bounded(port(), "/api/process/start");
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(started.json().value("output", ""), "Gateway started\n");
    EXPECT_TRUE(started.json().at("error").is_null());
    HttpResponse status = post_bounded(port(), "/api/process/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json().value("healthy", false), true);
    EXPECT_TRUE(status.json().at("error").is_null());
}

// A restore's restart is bounded like the restart endpoint's (in a child of its own: the
// restored file must be in place before it starts); its time-out is the restart's failure.
TEST_F(ProcessBoundsTest, RestoreReportsARestartThatTimedOut) {
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", server().backup_dir().string()});
        return run_command(args);
    };
    for (int n = 1; n <= 2; ++n) {
        write_file(server().backup_dir() / "tarnwick.json", "{\"v\": " + std::to_string(n) + "}");
        git({"add", "tarnwick.json"});
        git({"commit", "-q", "-m", "Backup tarnwick.json (manual) " + std::to_string(n)});
    }
    control(server(), {"TARNWICK_STANDIN_RESTART_HANG=1"});
    const HttpResponse restored = http_post_json(port(), "/api/config-restore/restore-previous", "{}", kBoundsAuth);
    ASSERT_EQ(restored.status, 200) << restored.body;
    const std::string timed_out = "Command timed out after 2 seconds: tarnwick gateway restart\n";
    EXPECT_EQ(restored.json().value("message", ""), "Config restored but restart failed: " + timed_out);
    EXPECT_EQ(restored.json().at("error"), timed_out);
    EXPECT_EQ(read_file(server().tarnwick_dir() / "tarnwick.json"), "{\"v\": 1}");
    EXPECT_TRUE(nothing_left()) << describe(processes_of_home(server().home(), server().pid()));
}

// The limits are checked at start: a value that is not a whole number of seconds is refused.
TEST(ProcessBoundsSettings, AnInvalidLimitStopsTheStart) {
    for (const char* value : {"0", "-5", "1.5", "ten", "", "86401"}) {
        ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_UPGRADE_TIMEOUT_SECONDS", value));
        server.spawn();
        EXPECT_EQ(server.wait_exit(10s), 2) << value;
        EXPECT_THAT(server.log(), ::testing::HasSubstr("TARNWICK_CONSOLE_UPGRADE_TIMEOUT_SECONDS must be a whole "
                                                       "number of seconds from 1 to 86400, got '" +
                                                       std::string(value) + "'"));
    }
}

}  // namespace
}  // namespace tc::api_test
