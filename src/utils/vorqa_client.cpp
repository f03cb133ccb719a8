/*
 * Fetches the model list and the model catalogue from the service over HTTP with a bearer key, and
 * turns transport, status and parse failures into error texts. get_json builds and sends each
 * request and sorts out the response. decode parses the body on the loop or on the blocking pool.
 * fetch_all_models and verify_api_key build on fetch_available_models.
 */
#include "utils/vorqa_client.hpp"

#include "utils/logging.hpp"

namespace tc {

namespace {

// Bodies above this are decoded on the blocking pool: a large answer must not stall the loop.
constexpr std::size_t INLINE_DECODE_BYTES = 256 * 1024;

// Decodes a body as JSON and reads it with `read`; a body that is not JSON (invalid UTF-8
// included) gives "Request failed: ...".
template <class Result>
async::Task<Result> decode(async::EventLoop& loop, const std::string& body, Result (*read)(const Json&)) {
    // The job refers to `body`, the caller's Answer, which stays alive across the co_await below.
    // Any exception from parsing or reading becomes the error of an empty Result.
    auto job = [&body, read]() -> Result {
        try {
            return read(json_io::parse(body));
        } catch (const std::exception& error) {
            return Result{{}, "Request failed: " + std::string(error.what())};
        }
    };
    // A body of exactly 256 KiB is still decoded on the loop.
    if (body.size() <= INLINE_DECODE_BYTES) co_return job();
    co_return co_await loop.run_blocking(job);
}

}  // namespace

struct VorqaClient::Answer {
    std::string body;
    std::optional<std::string> error;
};

VorqaClient::VorqaClient(async::EventLoop& loop, std::optional<std::string> api_key, VorqaClientOptions options)
    : loop_(loop), api_key_(std::move(api_key)), options_(std::move(options)) {
    // Registering the key masks it, and its percent-encoded form, in every log line, provided it
    // has at least 4 characters.
    if (api_key_) log::register_secret(*api_key_);
}

async::Task<VorqaClient::Answer> VorqaClient::get_json(const std::string& url) {
    // Only requests started after close() see the flag; a fetch already in progress is not
    // affected.
    if (closed_) co_return Answer{{}, "Request failed: the client is closed"};
    FetchRequest request;
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    if (has_key()) request.headers.emplace_back("Authorization", "Bearer " + *api_key_);
    request.connect_timeout = options_.timeout;
    request.timeout = options_.timeout;
    request.max_body_bytes = options_.max_body_bytes;
    FetchResponse response = co_await fetch(loop_, request);

    using Failure = FetchResponse::Failure;
    // Order matters. Transport and refused failures win over the status, and a 401 gets its own
    // text. Any other status outside 2xx comes before the remaining failure kinds, and status 0
    // skips the status checks.
    if (response.failure == Failure::transport) co_return Answer{{}, "Connection failed: " + response.error};
    if (response.failure == Failure::refused) co_return Answer{{}, "Request failed: " + response.error};
    if (response.status == 401) co_return Answer{{}, "Invalid or expired API key"};
    if (response.status != 0 && (response.status < 200 || response.status > 299)) {
        co_return Answer{{}, "HTTP error " + std::to_string(response.status)};
    }
    if (response.failure != Failure::none) co_return Answer{{}, "Request failed: " + response.error};
    co_return Answer{std::move(response.body), std::nullopt};
}

async::Task<AvailableModelsResult> VorqaClient::fetch_available_models() {
    // Without a key no request is sent.
    if (!has_key()) co_return AvailableModelsResult{{}, "API key not configured"};
    const std::string url = options_.base_url + "/v1/models";
    Answer answer = co_await get_json(url);
    if (answer.error) co_return AvailableModelsResult{{}, std::move(answer.error)};
    co_return co_await decode(loop_, answer.body, &parse_available_models);
}

async::Task<ModelDetailsResult> VorqaClient::fetch_model_details() {
    if (!has_key()) co_return ModelDetailsResult{{}, "API key not configured"};
    Answer answer = co_await get_json(options_.dashboard_url);
    if (answer.error) co_return ModelDetailsResult{{}, std::move(answer.error)};
    co_return co_await decode(loop_, answer.body, &parse_model_details);
}

async::Task<ModelDetailsResult> VorqaClient::fetch_all_models() {
    AvailableModelsResult available = co_await fetch_available_models();
    if (available.error) {
        co_return ModelDetailsResult{{}, "Failed to fetch available models: " + *available.error};
    }
    // An empty list gives an empty result with no error, and the second request is skipped.
    if (available.models.empty()) co_return ModelDetailsResult{};
    ModelDetailsResult catalogue = co_await fetch_model_details();
    // The result is the list from merge_models, with no error of its own.
    co_return ModelDetailsResult{merge_models(available.models, catalogue), std::nullopt};
}

async::Task<std::pair<bool, std::optional<std::string>>> VorqaClient::verify_api_key() {
    AvailableModelsResult available = co_await fetch_available_models();
    // The key counts as valid only when the model list was fetched and decoded without error.
    if (available.error) co_return std::pair<bool, std::optional<std::string>>{false, std::move(available.error)};
    co_return std::pair<bool, std::optional<std::string>>{true, std::nullopt};
}

// This only sets the flag that get_json checks at its start.
void VorqaClient::close() { closed_ = true; }

}  // namespace tc
