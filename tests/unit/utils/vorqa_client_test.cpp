/*
 * Drives VorqaClient against a StandInProvider HTTP server on the local machine. The server is
 * made once per suite and reset before each test, and is configured per path with JSON setups.
 * Each test runs its own async::EventLoop until the work it spawned ends. Covered here: how the
 * model list from /v1/models and the catalogue are merged, which failures become which error
 * texts, the 16 MiB body limit, and that the key never appears in an error and no request goes out
 * without a key. Also covered are lifetime cases: many waiting requests sharing one loop, a
 * coroutine destroyed mid-transfer, and a loop destroyed before its pending requests.
 */
#include "utils/vorqa_client.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdlib>
#include <memory>

#include "../../api/stand_in_provider.hpp"
#include "async/timer.hpp"

namespace tc {
namespace {

using namespace std::chrono_literals;
using api_test::StandInProvider;

// Each authorized request is expected to carry "Bearer " followed by this value, and no error text
// may contain it.
constexpr const char* KEY = "sk-test-0123456789abcdef";

template <class T>
T run_to_end(async::EventLoop& loop, async::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    loop.spawn(std::move(task), [&](std::exception_ptr error, std::optional<T> value) {
        failure = error;
        result = std::move(value);
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Keeps the ids in the order of the result, so comparisons also check the order the client
// returns.
std::vector<std::string> detail_ids_of(const std::vector<ModelDetail>& models) {
    std::vector<std::string> ids;
    for (const auto& model : models) ids.push_back(model.id);
    return ids;
}

// The built-in catalogue of the stand-in, less the model it lists only and the one it describes only.
const std::vector<std::string> BUILT_IN_IDS = {
    "BAAI/bge-m3", "DeepSeek-R1", "DeepSeek-V3.2", "GLM-4", "GLM-4.6", "Kimi-K2.5", "MiniMax-M2",
    "Qwen3-Coder-480B", "Qwen3-VL-235B", "Qwen3-VL-Embedding-8B", "VORQA-O1", "VORQA-O1-mini"};

// A coroutine that starts at once and can be destroyed while it waits: stands for a request
// whose handler goes away mid-transfer.
struct Eager {
    // initial_suspend never suspends, so calling such a coroutine runs it at once up to its first
    // real wait. final_suspend always suspends, so the frame outlives the body until
    // handle.destroy().
    struct promise_type {
        Eager get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    // Null until a coroutine is assigned; Eager has no destructor, so the tests destroy the frame
    // by hand.
    std::coroutine_handle<promise_type> handle;
};

// finished becomes true only if fetch_all_models returns, which the tests expect never to happen
// before the frame is destroyed.
Eager fetch_until_destroyed(VorqaClient& client, bool& finished) {
    co_await client.fetch_all_models();
    finished = true;
}

class VorqaClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        provider_ = new StandInProvider();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    // Clears the configuration and recorded requests of the previous test, so asked_paths counts
    // only this test's requests.
    void SetUp() override { provider_->reset(); }

    static VorqaClientOptions options(std::chrono::milliseconds timeout = 10s) {
        return {.base_url = provider_->base_url(), .dashboard_url = provider_->dashboard_url(), .timeout = timeout};
    }
    static std::vector<std::string> asked_paths() {
        std::vector<std::string> paths;
        for (const auto& request : provider_->requests()) paths.push_back(request["path"]);
        return paths;
    }

    static StandInProvider* provider_;
};

StandInProvider* VorqaClientTest::provider_ = nullptr;

// The error of each operation in turn; "valid" for a key that verify_api_key accepts.
async::Task<std::vector<std::optional<std::string>>> errors_of_each(VorqaClient& client) {
    std::vector<std::optional<std::string>> errors;
    errors.push_back((co_await client.fetch_available_models()).error);
    errors.push_back((co_await client.fetch_model_details()).error);
    errors.push_back((co_await client.fetch_all_models()).error);
    auto [valid, error] = co_await client.verify_api_key();
    // A valid key is recorded as "valid", so a success differs from an absent error in the
    // compared vector.
    errors.push_back(valid ? std::optional<std::string>("valid") : error);
    co_return errors;
}

TEST_F(VorqaClientTest, WithoutAKeyNothingIsAsked) {
    // An absent key and an empty key must both be treated as missing.
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        async::EventLoop loop;
        VorqaClient client(loop, key, options());
        // Only fetch_all_models prefixes its error with "Failed to fetch available models: "; the
        // other three operations give the bare text.
        const std::vector<std::optional<std::string>> expected = {
            "API key not configured", "API key not configured",
            "Failed to fetch available models: API key not configured", "API key not configured"};
        EXPECT_EQ(run_to_end(loop, errors_of_each(client)), expected);
    }
    EXPECT_TRUE(provider_->requests().empty());
}

TEST_F(VorqaClientTest, MergesBothAnswersAndSendsTheKeyToBothPaths) {
    async::EventLoop loop;
    VorqaClient client(loop, KEY, options());
    const auto result = run_to_end(loop, client.fetch_all_models());
    ASSERT_FALSE(result.error) << *result.error;
    // The twelve ids come in byte order, with uppercase before lowercase.
    EXPECT_EQ(detail_ids_of(result.models), BUILT_IN_IDS);
    // Index 5 is the sixth id of BUILT_IN_IDS; the test expects its context window of 256000 and
    // both capability flags set.
    const auto& kimi = result.models[5];
    EXPECT_EQ(kimi.context_window, 256000);
    EXPECT_TRUE(kimi.supports_vision && kimi.supports_reasoning);
    // The last entry stays in the result although it is marked unavailable, so availability is a
    // field of the record, not a filter.
    EXPECT_FALSE(result.models.back().is_available);  // VORQA-O1-mini is listed as unavailable

    const Json requests = provider_->requests();
    // Exactly two requests were made: the model list first, then the catalogue.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/v1/models");
    EXPECT_EQ(requests[1]["path"], "/api/index_view/code_plan_model_list");
    for (const auto& request : requests) EXPECT_EQ(request["authorization"], std::string("Bearer ") + KEY);

    async::EventLoop again;
    VorqaClient second(again, KEY, options());
    const std::vector<std::optional<std::string>> no_errors = {std::nullopt, std::nullopt, std::nullopt, "valid"};
    EXPECT_EQ(run_to_end(again, errors_of_each(second)), no_errors);
    // close is called twice to show that a second call is accepted.
    second.close();
    second.close();
    async::EventLoop after_close;
    VorqaClient closed(after_close, KEY, options());
    closed.close();
    // A closed client still completes with an error text rather than an exception.
    EXPECT_EQ(run_to_end(after_close, closed.fetch_available_models()).error, "Request failed: the client is closed");
}

TEST_F(VorqaClientTest, ModelListFailuresBecomeErrorTexts) {
    struct Case {
        const char* name;
        Json setup;
        std::string error;  // a prefix when it ends in "..."
    };
    // Every case configures only the model list. The two size cases differ in whether a length is
    // declared, so the limit is checked both from the declared size and while a streamed body
    // arrives. (16 << 20) + 1 is 16777217 bytes, one past 16 MiB, and 20 << 20 is 20 MiB.
    const std::vector<Case> cases = {
        {"refused key", {{"key", "another-key"}}, "Invalid or expired API key"},
        {"status 401", {{"models", {{"status", 401}}}}, "Invalid or expired API key"},
        {"status 403", {{"models", {{"status", 403}}}}, "HTTP error 403"},
        {"status 503", {{"models", {{"status", 503}, {"body", {{"error", "down"}}}}}}, "HTTP error 503"},
        {"redirect not followed", {{"models", {{"status", 302}}}}, "HTTP error 302"},
        {"not JSON", {{"models", {{"raw_body_hex", "3c68746d6c3e"}}}}, "Request failed: invalid JSON..."},
        {"invalid UTF-8", {{"models", {{"raw_body_hex", "5b7b226964223a2241ff227d5d"}}}}, "Request failed: invalid JSON..."},
        {"neither object with data nor array", {{"models", {{"body", {{"models", Json::array()}}}}}},
         "Unexpected response format"},
        {"declared body over 16 MiB", {{"models", {{"large_body_bytes", (16 << 20) + 1}}}},
         "Request failed: response body larger than 16 MiB"},
        {"streamed body over 16 MiB", {{"models", {{"large_body_bytes", 20 << 20}, {"declare_length", false}}}},
         "Request failed: response body larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        // The reset inside the loop keeps each case's setup and recorded requests from leaking
        // into the next.
        provider_->reset();
        provider_->configure(c.setup);
        async::EventLoop loop;
        VorqaClient client(loop, KEY, options());
        const auto result = run_to_end(loop, client.fetch_all_models());
        ASSERT_TRUE(result.error) << c.name;
        const std::string expected = "Failed to fetch available models: " + c.error;
        // Expected texts ending in "..." are prefixes: the three dots are cut off and only the
        // start of the error is compared.
        if (expected.ends_with("...")) {
            EXPECT_TRUE(result.error->starts_with(expected.substr(0, expected.size() - 3))) << c.name << ": " << *result.error;
        } else {
            EXPECT_EQ(*result.error, expected) << c.name;
        }
        EXPECT_TRUE(result.models.empty()) << c.name;
        // The key must not appear in any of these error texts.
        EXPECT_EQ(result.error->find(KEY), std::string::npos) << c.name;
        EXPECT_EQ(asked_paths(), std::vector<std::string>{"/v1/models"}) << c.name;  // the catalogue is not asked
    }
}

TEST_F(VorqaClientTest, BodyJustUnderTheLimitIsRead) {
    // 16 << 20 is 16777216 bytes, exactly 16 MiB, streamed without a declared length. The fetch
    // must succeed, so only bodies longer than 16 MiB are refused.
    provider_->configure({{"models", {{"large_body_bytes", 16 << 20}, {"declare_length", false}}}});
    async::EventLoop loop;
    VorqaClient client(loop, KEY, options());
    const auto result = run_to_end(loop, client.fetch_available_models());
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_TRUE(result.models.empty());
}

TEST_F(VorqaClientTest, UnreachableProviderIsAConnectionFailure) {
    async::EventLoop loop;
    auto unreachable = options();
    {
        StandInProvider closed;  // a port that certainly had a listener and now has none
        unreachable.base_url = closed.base_url();
    }
    VorqaClient client(loop, KEY, unreachable);
    const auto result = run_to_end(loop, client.fetch_all_models());
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("Failed to fetch available models: Connection failed: ")) << *result.error;

    async::EventLoop other;
    // A file URL must not be read: the client refuses it as a connection failure.
    VorqaClient bad_scheme(other, KEY, {.base_url = "file:///etc", .dashboard_url = "file:///etc/passwd"});
    const auto refused = run_to_end(other, bad_scheme.fetch_available_models());
    ASSERT_TRUE(refused.error);
    // Called without the fetch_all_models wrapper, the error has no "Failed to fetch available
    // models: " prefix.
    EXPECT_TRUE(refused.error->starts_with("Connection failed: ")) << *refused.error;
}

TEST_F(VorqaClientTest, CatalogueFailureGivesDefaultRecordsForEveryListedModel) {
    // Three ways the catalogue can fail: an answer with an empty data array, status 500, and no
    // answer at all. The one-second timeout keeps the last case short.
    const std::vector<Json> failing_catalogues = {
        {{"catalogue", {{"body", {{"code", 200}, {"message", "ok"}, {"data", Json::array()}}}}}},
        {{"catalogue", {{"status", 500}}}},
        {{"catalogue", {{"never_answer", true}}}},
    };
    for (const auto& setup : failing_catalogues) {
        provider_->reset();
        provider_->configure(setup);
        // The model list names zeta, Alpha and a bare number 7. The expected result keeps Alpha
        // before zeta, since 'A' sorts before 'z', as records with only the id set, and drops the
        // 7.
        provider_->configure({{"models", {{"body", Json::array({{{"id", "zeta"}}, {{"id", "Alpha"}}, 7})}}}});
        async::EventLoop loop;
        VorqaClient client(loop, KEY, options(1s));
        const auto result = run_to_end(loop, client.fetch_all_models());
        ASSERT_FALSE(result.error) << setup;
        ModelDetail alpha;
        alpha.id = "Alpha";
        ModelDetail zeta;
        zeta.id = "zeta";
        EXPECT_EQ(result.models, (std::vector<ModelDetail>{alpha, zeta})) << setup;
    }
    // The catalogue's own error is still there for a direct caller.
    async::EventLoop loop;
    VorqaClient client(loop, KEY, options());
    provider_->reset();
    // A catalogue answer with code 200 and message "ok" but no data field is an error for
    // fetch_model_details, reported as "API error: ok".
    provider_->configure({{"catalogue", {{"body", {{"code", 200}, {"message", "ok"}}}}}});
    EXPECT_EQ(run_to_end(loop, client.fetch_model_details()).error, "API error: ok");
}

TEST_F(VorqaClientTest, EmptyModelListDoesNotAskTheCatalogue) {
    // An empty data list ends fetch_all_models with no error and no models, and only /v1/models is
    // asked.
    provider_->configure({{"models", {{"body", {{"object", "list"}, {"data", Json::array()}}}}}});
    async::EventLoop loop;
    VorqaClient client(loop, KEY, options());
    const auto result = run_to_end(loop, client.fetch_all_models());
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.models.empty());
    EXPECT_EQ(asked_paths(), std::vector<std::string>{"/v1/models"});
}

// Eight refreshes wait on a provider that never answers; the loop keeps serving timers and
// posted work meanwhile, and every refresh ends with its time-out.
TEST_F(VorqaClientTest, WaitingRequestsDoNotHoldTheLoop) {
    provider_->configure({{"models", {{"never_answer", true}}}});
    // Eight waits of 1500 ms would take 12 s one after another; the limit checked below is 6 s.
    constexpr auto TIMEOUT = 1500ms;
    async::EventLoop loop;
    std::vector<std::unique_ptr<VorqaClient>> clients;
    std::vector<std::optional<std::string>> errors(8);
    int finished = 0;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<VorqaClient>(loop, KEY, options(TIMEOUT)));
        loop.spawn(clients.back()->fetch_all_models(),
                   [&, i](std::exception_ptr, std::optional<ModelDetailsResult> result) {
                       if (result && result->error) errors[i] = *result->error;
                       ++finished;
                   });
    }
    int ticks = 0;
    int posts_run = 0;
    int ticks_while_waiting = -1;
    async::Timer ticker(loop);
    // Each 20 ms tick counts itself and notes the count while no refresh has finished. It then
    // posts one job and rearms the timer until all eight are done, so the loop runs out of work
    // after the last tick.
    std::function<void()> tick = [&] {
        ++ticks;
        if (finished == 0) ticks_while_waiting = ticks;
        loop.post([&posts_run] { ++posts_run; });
        if (finished < 8) ticker.start(20ms, tick);
    };
    ticker.start(20ms, tick);
    const auto started = std::chrono::steady_clock::now();
    loop.run();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(finished, 8);
    for (const auto& error : errors) {
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with("Failed to fetch available models: Connection failed: ")) << *error;
    }
    EXPECT_GE(ticks_while_waiting, 10);  // about 70 at 20 ms each when nothing blocks
    // Every posted job, including the one from the final tick, ran before run() returned.
    EXPECT_EQ(posts_run, ticks);
    EXPECT_LT(elapsed, 4 * TIMEOUT);     // side by side, not one after another
    EXPECT_EQ(asked_paths().size(), 8u);
}

// A request whose coroutine is destroyed mid-transfer leaves nothing behind that curl could
// call; the shared driver goes on serving other requests.
TEST_F(VorqaClientTest, DestroyedWhileWaitingLeavesTheDriverUsable) {
    // The model list never answers, so the first fetch stays in flight until its frame is
    // destroyed.
    provider_->configure({{"models", {{"never_answer", true}}}});
    async::EventLoop loop;
    auto client = std::make_unique<VorqaClient>(loop, KEY, options());
    bool finished = false;
    Eager waiting{};
    async::Timer step(loop);
    VorqaClient next(loop, KEY, options());
    std::optional<ModelDetailsResult> next_result;
    loop.post([&] {
        waiting = fetch_until_destroyed(*client, finished);
        step.start(100ms, [&] {
            waiting.handle.destroy();
            client.reset();
            provider_->reset();
            loop.spawn(next.fetch_all_models(), [&](std::exception_ptr, std::optional<ModelDetailsResult> result) {
                next_result = std::move(result);
            });
        });
    });
    loop.run();
    // The first fetch never resumed after its frame was destroyed.
    EXPECT_FALSE(finished);
    ASSERT_TRUE(next_result);
    EXPECT_FALSE(next_result->error);
    EXPECT_EQ(detail_ids_of(next_result->models), BUILT_IN_IDS);
}

// The server stops with requests still waiting: the loop and its driver go away first, the
// abandoned coroutines afterwards, without touching freed state.
TEST_F(VorqaClientTest, LoopDestroyedWithRequestsPending) {
    provider_->configure({{"models", {{"never_answer", true}}}});
    bool finished = false;
    Eager waiting{};
    auto loop = std::make_unique<async::EventLoop>();
    auto client = std::make_unique<VorqaClient>(*loop, KEY, options());
    {
        // The timer lives in this block, so it is destroyed while the loop still exists. After 100
        // ms it stops the loop with the request still waiting.
        async::Timer stop(*loop);
        loop->post([&] {
            waiting = fetch_until_destroyed(*client, finished);
            stop.start(100ms, [&] { loop->stop(); });
        });
        loop->run();
    }
    // The loop goes first, then the coroutine frame, then the client. Destroying the frame must
    // not reach back into the freed loop, and the client outlives the frame that refers to it.
    loop.reset();
    waiting.handle.destroy();
    client.reset();
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace tc
