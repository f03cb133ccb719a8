// The rules that turn a gateway command's result into what the process endpoints answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "async/event.hpp"
#include "async/event_loop.hpp"
#include "services/gateway_control.hpp"

namespace tc {
namespace {

TEST(GatewayControl, ShownOutputAndError) {
    struct Case {
        CommandResult result;
        std::string shown;
        Json error;
    };
    const std::vector<Case> cases = {
        {{0, "out", "err"}, "out", nullptr},
        {{0, "", "err"}, "err", nullptr},
        {{1, "out", ""}, "out", ""},
        {{1, "", "err"}, "err", "err"},
        {{-9, "", ""}, "", ""},
        {{-1, "", ""}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_output(c.result), c.shown) << c.result.exit_status;
        EXPECT_EQ(command_error(c.result, "tarnwick gateway stop"), c.error) << c.result.exit_status;
    }
}

TEST(GatewayControl, HealthDataIsTheObjectOfASuccessfulCommand) {
    struct Case {
        CommandResult result;
        Json data;
        bool healthy;
    };
    const std::vector<Case> cases = {
        {{0, "starting\n{\"ok\": true}\n", ""}, Json{{"ok", true}}, true},
        {{0, "{}", ""}, Json::object(), false},
        {{0, "[1, 2]", ""}, nullptr, false},  // an array is no health object
        {{1, "{\"ok\": true}", "down"}, nullptr, false},
        {{0, "", "{\"ok\": true}"}, nullptr, false},    // standard error is not read
        {{0, "not json", ""}, nullptr, false},
    };
    for (const auto& c : cases) {
        const Json data = health_data(c.result);
        EXPECT_EQ(data, c.data) << c.result.stdout_text;
        EXPECT_EQ(is_healthy(data), c.healthy) << c.result.stdout_text;
    }
}

TEST(GatewayControl, FixedIssuesAreTheTrimmedLinesMentioningFixedOrRepaired) {
    EXPECT_EQ(fixed_issues("Checking\n \t Fixed: config permissions  \r\nREPAIRED index\nunfixed thing\nprefixed\n"
                           "nothing to do\nrepair pending\n"),
              (std::vector<std::string>{"Fixed: config permissions", "REPAIRED index", "unfixed thing", "prefixed"}));
    EXPECT_EQ(fixed_issues("fixed"), std::vector<std::string>{"fixed"});
    EXPECT_TRUE(fixed_issues("").empty());
    EXPECT_TRUE(fixed_issues("\n\n").empty());
}

// A command stopped at its time limit names the limit and the line, then
// adds what it wrote on standard error; whatever its status, it failed.
TEST(GatewayControl, ErrorOfATimedOutCommand) {
    using namespace std::chrono_literals;
    const CommandResult term{-15, "half", "partial\n", true, 120000ms};
    EXPECT_EQ(command_error(term, "tarnwick gateway start"),
              "Command timed out after 120 seconds: tarnwick gateway start\npartial\n");
    const CommandResult clean_exit{0, "{\"ok\": true}", "", true, 1000ms};
    EXPECT_EQ(command_error(clean_exit, "tarnwick gateway health --json"),
              "Command timed out after 1 second: tarnwick gateway health --json\n");
    EXPECT_TRUE(health_data(clean_exit).is_null());
    EXPECT_EQ(shown_output(term), "half");
}

TEST(GatewayControl, SecondsText) {
    using namespace std::chrono_literals;
    EXPECT_EQ(seconds_text(1000ms), "1 second");
    EXPECT_EQ(seconds_text(2000ms), "2 seconds");
    EXPECT_EQ(seconds_text(120000ms), "120 seconds");
    EXPECT_EQ(seconds_text(1500ms), "1.5 seconds");
    EXPECT_EQ(seconds_text(250ms), "0.25 seconds");
}

// Requests of one kind share the run in progress; other kinds, and requests after its end,
// start runs of their own; a failure reaches every request that shared the run.
struct JoinsProbe {
    explicit JoinsProbe(async::EventLoop& l) : loop(l), joins(l) {}

    // The next `count` asks set all_done once they are answered.
    void expect(int count) {
        pending = count;
        all_done = std::make_unique<async::Event>(loop);
    }

    CommandJoins::Start slow(int value, bool fail = false) {
        return [this, value, fail]() -> async::Task<Json> {
            ++started;
            co_await loop.sleep(std::chrono::milliseconds(100));
            if (fail) throw std::runtime_error("no shell");
            co_return Json(value);
        };
    }

    // Asks for a run of `kind`, noting the answer or the failure.
    async::Task<void> ask(std::string kind, int value, bool fail = false) {
        CommandJoins::Start start = slow(value, fail);
        try {
            Json answer = co_await joins.join(kind, std::move(start));
            answers.push_back(std::move(answer));
        } catch (const std::runtime_error& e) {
            failures.push_back(e.what());
        }
        if (--pending == 0 && all_done) all_done->set();
    }

    async::EventLoop& loop;
    CommandJoins joins;
    std::unique_ptr<async::Event> all_done;
    int pending = 0;
    int started = 0;
    std::vector<Json> answers;
    std::vector<std::string> failures;
};

TEST(CommandJoins, SameKindSharesTheRunInProgress) {
    async::EventLoop loop(1);
    JoinsProbe probe(loop);
    auto body = [](JoinsProbe& p) -> async::Task<void> {
        p.expect(4);
        p.loop.spawn(p.ask("start", 1));
        p.loop.spawn(p.ask("start", 2));  // joins the first: answers 1
        p.loop.spawn(p.ask("start", 3));  // joins too
        p.loop.spawn(p.ask("stop", 4));   // another kind: a run of its own
        co_await p.all_done->wait();
        EXPECT_EQ(p.started, 2);
        std::sort(p.answers.begin(), p.answers.end());
        EXPECT_EQ(p.answers, (std::vector<Json>{1, 1, 1, 4}));
        EXPECT_EQ(p.joins.running(), 0u);

        // After the end a request starts a new run.
        p.answers.clear();
        p.expect(1);
        co_await p.ask("start", 5);
        EXPECT_EQ(p.answers, (std::vector<Json>{5}));
        EXPECT_EQ(p.started, 3);

        // A failure is every sharer's.
        p.expect(2);
        p.loop.spawn(p.ask("doctor", 6, true));
        p.loop.spawn(p.ask("doctor", 7));
        co_await p.all_done->wait();
        EXPECT_EQ(p.started, 4);
        EXPECT_EQ(p.failures, (std::vector<std::string>{"no shell", "no shell"}));
    };
    std::exception_ptr failure;
    loop.spawn(body(probe), [&](std::exception_ptr e, std::optional<std::monostate>) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace tc
