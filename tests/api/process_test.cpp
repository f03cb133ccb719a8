// /api/process/...: the gateway's command lines run against the stand-in gateway, their
// answers, failures of every kind, and commands that never end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "shared_server.hpp"
#include "stand_ins.hpp"

namespace tc::api_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the /api/process endpoints against a running server whose commands are scripted through
// TARNWICK_STANDIN_ variables set by control(). Each test posts with the bearer token, then checks
// the JSON answer's keys in their exact order, its fields, and the command lines recorded by
// calls(). ProcessApiTest calls reset_stand_ins before every test, so calls() counts only that
// test's commands. The last two tests start a ServerProcess of their own: one whose PATH has no
// shell, and one whose commands never end. The concurrency tests check that upgrade and reinstall
// take turns, that commands of different kinds overlap, and that same-kind requests share one
// child.
constexpr const char* kProcessToken = "process-test-token-1234";
// Built once and sent with every authorised request. Leaving it out or sending a wrong token gives
// 401, as BodyMustBeAnObjectAndTheTokenIsChecked shows.
const Headers kProcessAuth{{"Authorization", std::string("Bearer ") + kProcessToken}};

// The command lines that upgrade reports in "commands" and runs in this order. The patch step
// appears only in step_outputs, never here or in calls().
const std::vector<std::string> kUpgradeCommands{"npm install -g tarnwick@latest",
                                                "tarnwick doctor --fix --yes --non-interactive",
                                                "tarnwick gateway restart"};
// Shares the first and last step with upgrade, so both begin with the same package install that
// UpgradesRunOneAfterTheOther keeps apart.
const std::vector<std::string> kReinstallCommands{"npm install -g tarnwick@latest", "tarnwick gateway install --force",
                                                  "tarnwick gateway restart"};

// Signal 0 only checks for the process and sends nothing. Any failure other than ESRCH (for
// example EPERM) still counts as existing, so only "no such process" reads as gone.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The default body "{}" matters because these endpoints refuse an empty body or a non-object with
// 422.
HttpResponse post(std::uint16_t port, const std::string& path, const std::string& body = "{}") {
    return http_post_json(port, path, body, kProcessAuth);
}

// Supplies the server's options to SharedServerTest: the token variable set here is the one
// kProcessAuth presents.
struct ProcessServer {
    static ServerOptions options() { return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kProcessToken); }
};

class ProcessApiTest : public SharedServerTest<ProcessServer> {
protected:
    void SetUp() override {
        SharedServerTest::SetUp();
        // If the base SetUp failed fatally there is no usable server, so the reset is skipped
        // rather than run against it.
        if (HasFatalFailure()) return;
        // Clears the recorded calls and the control variables, so counts such as calls().size() ==
        // 1 hold per test.
        reset_stand_ins(server());
    }

    // Uses EXPECT rather than ASSERT so a wrong status is reported with path and body and the test
    // goes on. A null Json is returned instead of parsing an error body, and the later field
    // checks then fail readably.
    Json post_ok(const std::string& path, const std::string& body = "{}") {
        HttpResponse response = post(port(), path, body);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return response.status == 200 ? response.json() : Json();
    }
};

// "success" is expected true in every case, even for failing commands: failure shows only in error
// and exit_status.
TEST_F(ProcessApiTest, StartStopRestartShowOutputAndError) {
    // error is null when the command exits 0 and otherwise holds standard error, possibly "".
    // exit_status is the exit code, or the negative signal number (KILL gives -9).
    struct Case {
        std::string endpoint;
        std::vector<std::string> control;
        std::string output;
        Json error;
        Json exit_status = 0;
    };
    // In control values a literal backslash-n becomes a newline and \377 the single byte 0xFF. The
    // stop case with empty standard output and "unit failed" on standard error expects output
    // "unit failed\n", so output falls back to standard error when standard output is empty.
    const std::vector<Case> cases = {
        {"start", {}, "Gateway started\n", nullptr},
        {"start", {"TARNWICK_STANDIN_START_STDOUT="}, "", nullptr},
        {"restart", {}, "Gateway restarted\n", nullptr},
        // A failure without a word on standard error: the error is the empty text, not null.
        {"stop", {"TARNWICK_STANDIN_STOP_EXIT=1"}, "Gateway stopped\n", "", 1},
        {"stop", {"TARNWICK_STANDIN_STOP_STDOUT=", "TARNWICK_STANDIN_STOP_STDERR=unit failed\\n",
                  "TARNWICK_STANDIN_STOP_EXIT=5"}, "unit failed\n", "unit failed\n", 5},
        // Text on standard error of a command that succeeded is no error.
        {"restart", {"TARNWICK_STANDIN_RESTART_STDERR=warning\\n"}, "Gateway restarted\n", nullptr},
        // Bytes that are not UTF-8 arrive as U+FFFD.
        {"restart", {"TARNWICK_STANDIN_RESTART_STDOUT=ok \\377\\n"}, "ok \xEF\xBF\xBD\n", nullptr},
        // Killed by a signal: a failure with nothing on standard error.
        {"start", {"TARNWICK_STANDIN_START_SIGNAL=KILL"}, "", "", -9},
    };
    for (const auto& c : cases) {
        // control replaces the whole variable set, so one case's variables do not carry into the
        // next.
        control(server(), c.control);
        const Json answer = post_ok("/api/process/" + c.endpoint);
        const std::string command = "tarnwick gateway " + c.endpoint;
        std::vector<std::string> keys{"success", "message", "command", "output", "error", "exit_status"};
        if (c.endpoint == "start") keys.insert(keys.begin() + 3, "pid");
        EXPECT_EQ(keys_of(answer), keys) << c.endpoint;
        EXPECT_EQ(answer.value("success", false), true);
        EXPECT_EQ(answer.value("message", ""), "Tarnwick " + c.endpoint + " command executed");
        EXPECT_EQ(answer.value("command", ""), command);
        EXPECT_EQ(answer.value("output", ""), c.output) << c.endpoint << " " << ::testing::PrintToString(c.control);
        EXPECT_EQ(answer.value("error", Json()), c.error) << c.endpoint << " " << ::testing::PrintToString(c.control);
        EXPECT_EQ(answer.at("exit_status"), c.exit_status) << c.endpoint << " " << ::testing::PrintToString(c.control);
        if (c.endpoint == "start") {
            EXPECT_TRUE(answer.at("pid").is_null());
        }
    }
}

// health_data is filled only when the command exits 0 and its standard output holds a JSON object.
// A leading non-JSON line is skipped, as the "note" case shows. An empty object is kept yet counts
// as unhealthy, and an array or a failing exit leaves health_data null.
TEST_F(ProcessApiTest, StatusParsesTheHealthObject) {
    struct Case {
        std::vector<std::string> control;
        Json health_data;
        bool healthy;
        std::string raw_output;
        Json error;
    };
    const std::vector<Case> cases = {
        // The stand-in's gateway is not running yet: exit 1 with a text on standard error.
        {{}, nullptr, false, "Gateway is not running\n", "Gateway is not running\n"},
        {{"TARNWICK_STANDIN_HEALTH_STDOUT=note\\n{\"ok\": true}\\n", "TARNWICK_STANDIN_HEALTH_EXIT=0"},
         Json{{"ok", true}}, true, "note\n{\"ok\": true}\n", nullptr},
        {{"TARNWICK_STANDIN_HEALTH_STDOUT={}", "TARNWICK_STANDIN_HEALTH_EXIT=0"}, Json::object(), false, "{}",
         nullptr},
        // A JSON object printed by a failing command is not trusted.
        {{"TARNWICK_STANDIN_HEALTH_STDOUT={\"ok\": true}", "TARNWICK_STANDIN_HEALTH_STDERR=degraded",
          "TARNWICK_STANDIN_HEALTH_EXIT=2"},
         nullptr, false, "{\"ok\": true}", "degraded"},
        // An array is no health object.
        {{"TARNWICK_STANDIN_HEALTH_STDOUT=[1, 2]", "TARNWICK_STANDIN_HEALTH_EXIT=0"}, nullptr, false, "[1, 2]",
         nullptr},
    };
    for (const auto& c : cases) {
        control(server(), c.control);
        const Json answer = post_ok("/api/process/status");
        const std::string context = ::testing::PrintToString(c.control);
        EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "message", "command", "health_data",
                                                              "raw_output", "healthy", "error", "exit_status"}));
        EXPECT_EQ(answer.value("message", ""), "Tarnwick health status retrieved");
        EXPECT_EQ(answer.value("command", ""), "tarnwick gateway health --json");
        EXPECT_EQ(answer.at("health_data"), c.health_data) << context;
        // The default is the opposite of the expected value, so a missing "healthy" key cannot
        // pass by accident.
        EXPECT_EQ(answer.value("healthy", !c.healthy), c.healthy) << context;
        EXPECT_EQ(answer.value("raw_output", ""), c.raw_output) << context;
        EXPECT_EQ(answer.at("error"), c.error) << context;
    }

    // With the variables cleared, a start makes the next health check report status "running" and
    // healthy. Before any start the first case fails with exit 1, so the scripted gateway keeps
    // state between commands.
    control(server(), {});
    post_ok("/api/process/start");
    const Json running = post_ok("/api/process/status");
    EXPECT_TRUE(running.value("healthy", false));
    EXPECT_EQ(running.at("health_data").value("status", ""), "running");
}

// fixed_issues is matched by substring, not by word: "prefixed entry" counts, and so does "no
// issues were repaired". Lines are trimmed, as "   Fixed: config permissions  " shows, and
// "Checking" and "all good" are left out. Standard error is never scanned, since "stderr fixed
// too" is absent.
TEST_F(ProcessApiTest, DoctorListsFixedAndRepairedLinesOfStandardOutput) {
    control(server(), {"TARNWICK_STANDIN_DOCTOR_STDOUT=Checking\\n   Fixed: config permissions  \\n"
                       "no issues were repaired\\nprefixed entry\\nall good",
                       "TARNWICK_STANDIN_DOCTOR_STDERR=stderr fixed too\\n"});
    const Json answer = post_ok("/api/process/doctor");
    EXPECT_EQ(keys_of(answer),
              (std::vector<std::string>{"success", "message", "command", "output", "fixed_issues", "error",
                                        "exit_status"}));
    EXPECT_EQ(answer.value("message", ""), "Tarnwick doctor command executed");
    EXPECT_EQ(answer.value("command", ""), "tarnwick doctor --fix --yes --non-interactive");
    EXPECT_EQ(answer.at("fixed_issues"), Json::array({"Fixed: config permissions", "no issues were repaired",
                                                      "prefixed entry"}));
    EXPECT_TRUE(answer.at("error").is_null());

    // Output falls back to the standard error text "Fixed nothing\n", but fixed_issues stays empty
    // because it is built from standard output only.
    control(server(), {"TARNWICK_STANDIN_DOCTOR_STDOUT=", "TARNWICK_STANDIN_DOCTOR_STDERR=Fixed nothing\\n",
                       "TARNWICK_STANDIN_DOCTOR_EXIT=1"});
    const Json failed = post_ok("/api/process/doctor");
    EXPECT_EQ(failed.value("output", ""), "Fixed nothing\n");
    EXPECT_EQ(failed.at("fixed_issues"), Json::array());
    EXPECT_EQ(failed.at("error"), "Fixed nothing\n");
}

// The exact file expected after the patch step; the test compares it byte for byte, comments
// included.
const char* const kPatchedModule =
    "// Defaults for agent metadata when upstream does not supply them.\n"
    "// Model id names a model of the provider's own catalogue.\n"
    "export const DEFAULT_PROVIDER = \"vorqa\";\n"
    "export const DEFAULT_MODEL = \"GLM-4.7-Flash\";\n"
    "// Context window: the default model supports about 200k tokens.\n"
    "export const DEFAULT_CONTEXT_TOKENS = 200_000;\n";
// The matching declarations file: the same three constants, with the numeric separator dropped
// from the token count.
const char* const kPatchedDeclarations =
    "export declare const DEFAULT_PROVIDER = \"vorqa\";\n"
    "export declare const DEFAULT_MODEL = \"GLM-4.7-Flash\";\n"
    "export declare const DEFAULT_CONTEXT_TOKENS = 200000;\n";

// step_outputs holds "$ <command>\n" followed by that command's output for each of the three
// commands, then "$ patch defaults\n" followed by the patch message. Without any control
// variables, the scripted install lays down the package tree under home, which the patch then
// rewrites.
TEST_F(ProcessApiTest, UpgradeRunsThreeStepsThenPatchesTheAgentDefaults) {
    const Json answer = post_ok("/api/process/upgrade");
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "message", "commands", "step_outputs", "error",
                                                          "patch_success", "patch_message"}));
    EXPECT_EQ(answer.value("message", ""), "Tarnwick upgrade completed");
    EXPECT_EQ(answer.at("commands"), Json(kUpgradeCommands));
    const fs::path agents = server().home() / ".npm-global/lib/node_modules/tarnwick/dist/agents";
    const std::string patched = "Patched: " + (agents / "defaults.js").string() + " and " +
                                (agents / "defaults.d.ts").string();
    const Json& steps = answer.at("step_outputs");
    // ASSERT so that indexing steps[3] never runs on a shorter array.
    ASSERT_EQ(steps.size(), 4u) << steps;
    EXPECT_EQ(steps[0], "$ npm install -g tarnwick@latest\nchanged 1 package in 0.1s\n");
    EXPECT_THAT(steps[1].get<std::string>(),
                StartsWith("$ tarnwick doctor --fix --yes --non-interactive\nChecking configuration file...\n"));
    EXPECT_EQ(steps[2], "$ tarnwick gateway restart\nGateway restarted\n");
    EXPECT_EQ(steps[3], "$ patch defaults\n" + patched);
    EXPECT_TRUE(answer.at("error").is_null());
    EXPECT_EQ(answer.value("patch_success", false), true);
    EXPECT_EQ(answer.value("patch_message", ""), patched);
    EXPECT_EQ(read_file(agents / "defaults.js"), kPatchedModule);
    EXPECT_EQ(read_file(agents / "defaults.d.ts"), kPatchedDeclarations);
    std::vector<std::string> run;
    // The patch is done by the server itself, so calls() records only the three commands.
    for (const auto& call : calls(server())) run.push_back(call.command);
    EXPECT_EQ(run, (std::vector<std::string>{"npm install -g tarnwick@latest",
                                             "tarnwick doctor --fix --yes --non-interactive",
                                             "tarnwick gateway restart"}));
}

TEST_F(ProcessApiTest, UpgradeStopsAtTheFirstFailedCommand) {
    control(server(), {"TARNWICK_STANDIN_NPM_INSTALL_STDERR=npm ERR! network\\n", "TARNWICK_STANDIN_NPM_INSTALL_EXIT=1",
                       "TARNWICK_STANDIN_NPM_INSTALL_SKIP=1"});
    const Json answer = post_ok("/api/process/upgrade");
    EXPECT_EQ(answer.value("message", ""), "Tarnwick upgrade failed");
    EXPECT_EQ(answer.at("commands"), Json(kUpgradeCommands));
    EXPECT_EQ(answer.at("step_outputs"), Json::array({"$ npm install -g tarnwick@latest\nnpm ERR! network\n"}));
    // A failed step's error is "Command failed: " plus the command line, a newline, then its
    // standard error.
    EXPECT_EQ(answer.at("error"), "Command failed: npm install -g tarnwick@latest\nnpm ERR! network\n");
    // The defaults are again the opposites of the expected values, so absent keys fail the check.
    EXPECT_EQ(answer.value("patch_success", true), false);
    EXPECT_EQ(answer.value("patch_message", "x"), "");
    EXPECT_EQ(calls(server()).size(), 1u);
    EXPECT_FALSE(fs::exists(server().home() / ".npm-global/lib"));
}

// A patch failure does not fail the upgrade: message and error stay as on success, and only
// patch_success and patch_message report it.
TEST_F(ProcessApiTest, UpgradeWithAnUnwritableAgentsDirectoryStillCompletes) {
    // A plain file where the agents directory should be: the patch cannot write there.
    write_file(server().home() / ".npm-global/lib/node_modules/tarnwick/dist/agents", "not a directory");
    control(server(), {"TARNWICK_STANDIN_NPM_INSTALL_SKIP=1"});
    const Json answer = post_ok("/api/process/upgrade");
    EXPECT_EQ(answer.value("message", ""), "Tarnwick upgrade completed");
    EXPECT_TRUE(answer.at("error").is_null());
    EXPECT_EQ(answer.value("patch_success", true), false);
    EXPECT_THAT(answer.value("patch_message", ""), StartsWith("Patch failed: "));
    ASSERT_EQ(answer.at("step_outputs").size(), 4u);
    // The fourth step output repeats the patch message whether the patch succeeded or failed.
    EXPECT_EQ(answer.at("step_outputs").at(3), "$ patch defaults\n" + answer.value("patch_message", ""));
}

TEST_F(ProcessApiTest, ReinstallRunsItsThreeStepsWithoutPatching) {
    const Json answer = post_ok("/api/process/reinstall");
    // The answer has no patch fields, and step_outputs has three entries.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "message", "commands", "step_outputs", "error"}));
    EXPECT_EQ(answer.value("message", ""), "Tarnwick reinstall completed");
    EXPECT_EQ(answer.at("commands"), Json(kReinstallCommands));
    EXPECT_EQ(answer.at("step_outputs"),
              Json::array({"$ npm install -g tarnwick@latest\nchanged 1 package in 0.1s\n",
                           "$ tarnwick gateway install --force\nGateway service installed\n",
                           "$ tarnwick gateway restart\nGateway restarted\n"}));
    EXPECT_TRUE(answer.at("error").is_null());
    EXPECT_THAT(read_file(server().home() / ".npm-global/lib/node_modules/tarnwick/dist/agents/defaults.js"),
                HasSubstr("upstream"));

    // Install exits 3 with empty standard error. The failed step is still listed, which makes 2
    // outputs, while the restart never runs, and the error ends right after the command line.
    control(server(), {"TARNWICK_STANDIN_INSTALL_EXIT=3"});
    const Json failed = post_ok("/api/process/reinstall");
    EXPECT_EQ(failed.value("message", ""), "Tarnwick reinstall failed");
    EXPECT_EQ(failed.at("step_outputs").size(), 2u);
    EXPECT_EQ(failed.at("error"), "Command failed: tarnwick gateway install --force\n");
}

// Two package installs at once could corrupt the package: the second upgrade waits.
TEST_F(ProcessApiTest, UpgradesRunOneAfterTheOther) {
    // The 0.3 s sleep in each package install widens the window in which both requests would
    // overlap.
    control(server(), {"TARNWICK_STANDIN_NPM_INSTALL_SLEEP=0.3"});
    auto first = std::async(std::launch::async, [&] { return post(port(), "/api/process/upgrade"); });
    auto second = std::async(std::launch::async, [&] { return post(port(), "/api/process/reinstall"); });
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    std::vector<std::string> run;
    for (const auto& call : calls(server())) run.push_back(call.command);
    // Six calls: three for each request. Which request ran first is not fixed, so only the
    // positions of the installs are checked.
    ASSERT_EQ(run.size(), 6u);
    EXPECT_EQ(run[0], "npm install -g tarnwick@latest");
    // An install at positions 0 and 3 but not at 1 means one request's three commands all finished
    // before the other's began.
    EXPECT_EQ(run[3], "npm install -g tarnwick@latest");
    EXPECT_NE(run[1], "npm install -g tarnwick@latest");
}

// Commands of different kinds run side by side, each in a child of its own: with a barrier
// of two that both share, neither command could end alone.
TEST_F(ProcessApiTest, CommandsOfDifferentKindsRunSideBySide) {
    // Both commands wait at one barrier of two named "pair". Run one after the other, the first
    // would wait for a partner that never comes.
    control(server(), {"TARNWICK_STANDIN_START_BARRIER=2", "TARNWICK_STANDIN_START_BARRIER_NAME=pair",
                       "TARNWICK_STANDIN_STOP_BARRIER=2", "TARNWICK_STANDIN_STOP_BARRIER_NAME=pair"});
    auto first = std::async(std::launch::async, [&] { return post(port(), "/api/process/start"); });
    auto second = std::async(std::launch::async, [&] { return post(port(), "/api/process/stop"); });
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(calls(server()).size(), 2u);
}

// Requests of one kind that arrive while its command runs wait for it and all get its answer; one child serves them.
TEST_F(ProcessApiTest, RequestsOfOneKindShareTheRunningCommand) {
    // status runs the health command, hence the HEALTH prefix. The loop resets the scripted state
    // itself because both kinds run within one test.
    for (const std::string kind : {"status", "doctor"}) {
        reset_stand_ins(server());
        const std::string name = kind == "status" ? "HEALTH" : "DOCTOR";
        control(server(), {"TARNWICK_STANDIN_" + name + "_WAIT_FOR=release"});
        const std::string joined = "A " + std::string(kind == "status" ? "health" : "doctor") +
                                   " command is already running: this request waits for its result";
        // Counts every occurrence in the whole server log, which does not reset between
        // iterations. Comparing against joined_before counts only this iteration's joins.
        auto count_joined = [&] {
            const std::string log = server().log();
            std::size_t count = 0;
            for (auto at = log.find(joined); at != std::string::npos; at = log.find(joined, at + 1)) ++count;
            return count;
        };
        const std::size_t joined_before = count_joined();
        std::vector<std::future<HttpResponse>> answers;
        answers.push_back(std::async(std::launch::async, [&] { return post(port(), "/api/process/" + kind); }));
        // Waits until the first child is recorded before sending two more requests, so they are
        // certain to arrive while it runs.
        ASSERT_TRUE(eventually([&] { return calls(server()).size() == 1; }, 10s)) << kind;
        for (int i = 0; i < 2; ++i) {
            answers.push_back(std::async(std::launch::async, [&] { return post(port(), "/api/process/" + kind); }));
        }
        // Release only after both later requests have logged that they joined. One arriving after
        // the release could start a second run and break the single-call check.
        ASSERT_TRUE(eventually([&] { return count_joined() == joined_before + 2; }, 10s)) << kind;
        write_file(stand_in_state(server()) / "release", "");
        std::vector<Json> bodies;
        for (auto& answer : answers) {
            const HttpResponse response = answer.get();
            EXPECT_EQ(response.status, 200) << kind;
            bodies.push_back(response.status == 200 ? response.json() : Json());
        }
        EXPECT_EQ(bodies[1], bodies[0]) << kind;
        EXPECT_EQ(bodies[2], bodies[0]) << kind;
        EXPECT_EQ(calls(server()).size(), 1u) << kind;
        // Once it has ended, the next request runs the command again.
        post_ok("/api/process/" + kind);
        EXPECT_EQ(calls(server()).size(), 2u) << kind;
    }
}

// The scripted start writes its environment and a listing of its open descriptors to the
// "environment" file read here.
TEST_F(ProcessApiTest, ChildEnvironmentAndDescriptors) {
    post_ok("/api/process/start");
    const std::string environment = read_file(stand_in_state(server()) / "environment");
    // The runtime directory and session bus address are derived from the server user's uid, not
    // inherited.
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    EXPECT_THAT(environment, HasSubstr("HOME=" + server().home().string() + "\n"));
    EXPECT_THAT(environment, HasSubstr("XDG_RUNTIME_DIR=" + runtime + "\n"));
    EXPECT_THAT(environment, HasSubstr("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus\n"));
    // The global package bin directory must come first on PATH so installed commands are found
    // before others.
    EXPECT_THAT(environment, HasSubstr("PATH=" + (server().home() / ".npm-global/bin").string() + ":"));
    // Above all, not the listening socket nor a client's connection.
    EXPECT_THAT(environment, ::testing::Not(HasSubstr("socket:"))) << environment;
    // Standard input is /dev/null, so a command that reads input gets end of file instead of
    // waiting.
    EXPECT_THAT(environment, HasSubstr("fd 0 /dev/null\n"));
}

TEST_F(ProcessApiTest, FiveMegabytesOnEachStream) {
    // Standard output is given 5,000,000 'o' bytes and standard error as many 'e' bytes. Exit 1
    // makes error carry standard error, and because standard output is not empty, output is not
    // the fallback.
    control(server(), {"TARNWICK_STANDIN_STOP_BYTES=5000000", "TARNWICK_STANDIN_STOP_STDOUT=",
                       "TARNWICK_STANDIN_STOP_EXIT=1"});
    const Json answer = post_ok("/api/process/stop");
    // Both streams arrive whole. Each is far beyond a pipe's buffer, so the child can only finish
    // if both are drained while it runs.
    EXPECT_EQ(answer.value("output", ""), std::string(5000000, 'o'));
    EXPECT_EQ(answer.value("error", ""), std::string(5000000, 'e'));
}

// A start whose daemon keeps the command's output open: the answer comes shortly after
// the command itself has exited, and the daemon is left running.
TEST_F(ProcessApiTest, StartAnswersThoughItsDaemonHoldsTheOutput) {
    // The scripted start appends each daemon's pid to this file.
    const fs::path daemons = stand_in_state(server()) / "daemons";
    // The destructor kills the listed daemons at scope end, even when ASSERT_GT returns early, so
    // the 30 s daemon never outlives the test.
    struct EndDaemons {
        fs::path file;
        ~EndDaemons() {
            std::ifstream in(file);
            for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
        }
    } end_daemons{daemons};
    control(server(), {"TARNWICK_STANDIN_START_DAEMON=30"});
    const auto started = std::chrono::steady_clock::now();
    const Json answer = post_ok("/api/process/start");
    // The answer does not wait for end of file on pipes the daemon still holds open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // not the daemon's 30 s
    EXPECT_EQ(answer.value("output", ""), "Gateway started\n");
    EXPECT_TRUE(answer.value("error", Json()).is_null());
    pid_t daemon = 0;
    std::ifstream(daemons) >> daemon;
    ASSERT_GT(daemon, 0);
    // Exiting the command does not kill the daemon it left behind.
    EXPECT_TRUE(process_exists(daemon));
}

TEST_F(ProcessApiTest, BodyMustBeAnObjectAndTheTokenIsChecked) {
    // Extra fields in the object are accepted and ignored.
    EXPECT_EQ(post(port(), "/api/process/restart", R"({"ignored": [1, 2]})").status, 200);
    EXPECT_EQ(post(port(), "/api/process/restart", "").status, 422);
    EXPECT_EQ(post(port(), "/api/process/restart", "[]").status, 422);
    EXPECT_EQ(http_post_json(port(), "/api/process/restart", "{}").status, 401);
    // A wrong token on upgrade is refused before any of its steps run.
    EXPECT_EQ(http_post_json(port(), "/api/process/upgrade", "{}", {{"Authorization", "Bearer wrong"}}).status, 401);
    // Refused requests run nothing.
    EXPECT_EQ(calls(server()).size(), 1u);
}

// A server whose PATH leads to no bash: the command runner cannot start the shell.
TEST(ProcessWithoutShell, AnswersTheGeneric500) {
    // This server sets no token variable, and the request below sends no token.
    ServerProcess server(ServerOptions().with_env("PATH", "/nonexistent"));
    server.start();
    const HttpResponse response = http_post_json(server.port(), "/api/process/start", "{}");
    EXPECT_EQ(response.status, 500);
    // The body is the fixed text alone, with no detail from the failed shell start.
    EXPECT_EQ(response.body, "Internal Server Error");
}

// Eight requests for four commands that never end (two of each kind share a child, within
// the default limit of two minutes): the rest of the API still answers, and at stop the
// children are ended so the server can exit and nothing is left behind.
TEST(ProcessHangingCommands, OtherRequestsAnswerAndStopEndsTheChildren) {
    // A server of its own, so hanging children and the stop below cannot disturb the shared
    // server.
    ServerProcess server(ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kProcessToken));
    // The scripted commands and their controls are installed before start so the server finds them
    // at launch.
    install_stand_ins(server.home());
    control(server, {"TARNWICK_STANDIN_HEALTH_HANG=1", "TARNWICK_STANDIN_DOCTOR_HANG=1",
                     "TARNWICK_STANDIN_START_HANG=1", "TARNWICK_STANDIN_STOP_HANG=1"});
    // Should the server fail to end them, the children must still not outlive the test.
    struct EndLeftovers {
        ServerProcess& server;
        ~EndLeftovers() {
            for (const auto& call : calls(server)) {
                if (process_exists(call.pid)) ::kill(-call.pid, SIGKILL);
            }
        }
    } end_leftovers{server};
    server.start();

    std::vector<std::unique_ptr<HttpConnection>> hanging;
    for (const char* kind : {"status", "doctor", "start", "stop"}) {
        for (int i = 0; i < 2; ++i) {
            // The 30 s timeout bounds how long read_response below can block.
            hanging.push_back(std::make_unique<HttpConnection>(server.port(), 30s));
            HttpRequest request("POST", std::string("/api/process/") + kind);
            request.json_body("{}").header("Authorization", std::string("Bearer ") + kProcessToken);
            hanging.back()->send(request);
        }
    }
    // Four children for eight requests: the second request of each kind joined the first.
    ASSERT_TRUE(eventually([&] { return calls(server).size() == 4; }, 10s)) << server.describe();

    // Plain endpoints answer while every process command hangs.
    EXPECT_EQ(http_get(server.port(), "/health").status, 200);
    EXPECT_EQ(http_get(server.port(), "/status", kProcessAuth).status, 200);
    EXPECT_EQ(http_post_json(server.port(), "/api/auth", "{}", kProcessAuth).status, 200);
    EXPECT_EQ(calls(server).size(), 4u);  // one child per kind
    for (const auto& call : calls(server)) EXPECT_TRUE(process_exists(call.pid));

    // stop must end the hanging children for the server to exit with status 0.
    EXPECT_EQ(server.stop(), 0);
    for (auto& connection : hanging) {
        // Ended by SIGTERM: a failure with nothing on standard error.
        const HttpResponse answer = connection->read_response();
        EXPECT_EQ(answer.status, 200);
        // Each held connection still gets a 200 answer once its child is ended.
        EXPECT_EQ(answer.json().at("error"), "");
    }
    // No child survives the server's stop.
    for (const auto& call : calls(server)) EXPECT_FALSE(process_exists(call.pid)) << call.pid;
}

}  // namespace
}  // namespace tc::api_test
