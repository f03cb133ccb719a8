#pragma once
// The model provider's client: which models an API key may use (the OpenAI-compatible model
// list) and what each can do (the dashboard catalogue), merged into one list of details.
// Requests run on the event loop through the shared HTTP driver; nothing waits on a thread.
//
// Made for one refresh with the key in force, then closed. Failures come back as error texts
// with an empty list, never as exceptions. The key is sent as a bearer credential and is
// registered with the log's masking; it never appears in an error text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/event_loop.hpp"
#include "async/task.hpp"
#include "utils/http_fetch.hpp"
#include "utils/vorqa_models.hpp"
#include "utils/vorqa_urls.hpp"

namespace tc {

struct VorqaClientOptions {
    std::string base_url = vorqa_base_url();  // the model list is base_url + "/v1/models"
    std::string dashboard_url = vorqa_dashboard_url();
    // Bounds connecting and each whole request.
    std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT;
    std::size_t max_body_bytes = DEFAULT_MAX_RESPONSE_BYTES;
};

class VorqaClient {
public:
    VorqaClient(async::EventLoop& loop, std::optional<std::string> api_key, VorqaClientOptions options = {});

    // Models the key may use, sorted by id.
    async::Task<AvailableModelsResult> fetch_available_models();
    // The catalogue's details, sorted by id.
    async::Task<ModelDetailsResult> fetch_model_details();
    // Details of the models the key may use. A model-list failure is reported with the prefix
    // "Failed to fetch available models: "; a catalogue failure gives default details instead.
    async::Task<ModelDetailsResult> fetch_all_models();
    // (true, none) when the model list could be fetched, else (false, the error text).
    async::Task<std::pair<bool, std::optional<std::string>>> verify_api_key();
    // Ends the client's use; later fetches fail. Safe to call more than once.
    void close();

    static bool is_embedding_model(std::string_view model_id) { return tc::is_embedding_model(model_id); }
    static Json build_model_config(const ModelDetail& detail, std::int64_t max_tokens = DEFAULT_MAX_TOKENS) {
        return tc::build_model_config(detail, max_tokens);
    }

private:
    struct Answer;
    async::Task<Answer> get_json(const std::string& url);
    bool has_key() const { return api_key_ && !api_key_->empty(); }

    async::EventLoop& loop_;
    std::optional<std::string> api_key_;
    VorqaClientOptions options_;
    bool closed_ = false;
};

}  // namespace tc
