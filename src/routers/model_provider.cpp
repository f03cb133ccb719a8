/*
 * HTTP handlers under /api/model_provider that read and change the provider key, the model
 * catalogue and the default, fallback and memory-search choices through the store in
 * RouterContext. Each write handler checks its input, awaits one store operation, turns an
 * unsuccessful outcome into an HttpError 500, and reports whether a backup reference came back.
 * refresh_models also reaches the provider: it reads the stored key, takes a backup, fetches the
 * catalogue through a VorqaClient, and then writes the models. list_models is synchronous and
 * answers from one store snapshot. model_provider_routes binds each handler to its path, schema
 * records and error codes, capturing state by reference, so the context must outlive the route
 * group.
 */
#include "routers/model_provider.hpp"

#include <algorithm>

#include "routers/model_listing.hpp"
#include "schemas/model_provider.hpp"
#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/model_names.hpp"
#include "utils/text.hpp"
#include "utils/vorqa_client.hpp"

namespace tc::routers {

namespace {

// An absent previous model is answered as JSON null, not left out.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// get_ref requires the member to hold a string exactly; the returned reference stays valid only
// while request.record does.
const std::string& text_field(const http::Request& request, const char* name) {
    return request.record[name].get_ref<const std::string&>();
}

async::Task<http::HandlerResult> update_api_key(RouterContext& state, http::Request& request) {
    // Taken as sent, surrounding blanks included; only a key of blanks is refused.
    const std::string& api_key = text_field(request, "apikey");
    // A whitespace-only key is refused with 400 before the store is touched.
    if (trim_whitespace_view(api_key).empty()) throw http::HttpError(400, "API key cannot be empty");
    // Whether a backup is made is up to the store; backup_created only reports whether it returned
    // a reference.
    const ApiKeyUpdate update = co_await state.store->change_api_key(api_key);
    if (!update.success) throw http::HttpError(500, "Failed to update API key");
    co_return Json{{"message", "API key updated successfully"},
                   {"api_key_preview", api_key_preview(api_key)},
                   {"backup_created", update.backup_reference.has_value()}};
}

// Closes the provider client however the refresh ends (an answer, an error, an exception).
class ClientCloser {
public:
    explicit ClientCloser(VorqaClient& client) : client_(client) {}
    // Runs when refresh_models' frame ends, so a throw from fetch_all_models still closes the
    // client. On the normal paths close is called a second time, after the explicit call.
    ~ClientCloser() { client_.close(); }
    // Not copyable, so exactly one closer performs the close for its client.
    ClientCloser(const ClientCloser&) = delete;
    ClientCloser& operator=(const ClientCloser&) = delete;

private:
    // The client is declared before the closer, so the client is destroyed after the closer's
    // close has run.
    VorqaClient& client_;
};

// Two store turns with the provider's answer awaited in between, holding neither the store
// nor a thread while it waits; the update reloads from disk, so edits made meanwhile are kept.
async::Task<http::HandlerResult> refresh_models(RouterContext& state) {
    // Read before any await; a missing or empty key answers 400 and no backup is taken.
    const std::optional<std::string> api_key = state.store->get_api_key();
    if (!api_key || api_key->empty()) {
        throw http::HttpError(400, "API key not configured. Please set the API key first.");
    }
    // Taken before the fetch, so a failed or empty fetch still leaves the backup made.
    const std::optional<std::string> backup = co_await state.store->backup_before_update();

    VorqaClient client(*state.loop, api_key);
    ClientCloser closer(client);
    ModelDetailsResult fetched = co_await client.fetch_all_models();
    // Closed as soon as the catalogue has arrived, before the store write is awaited.
    client.close();
    if (fetched.error) throw http::HttpError(500, "Failed to fetch models: " + *fetched.error);
    // An empty catalogue writes nothing: models_added is 0 and provider_config_updated is false.
    if (fetched.models.empty()) {
        co_return Json{{"message", "No models found or returned from API"},
                       {"models_added", 0},
                       {"models_removed", 0},
                       {"backup_created", backup.has_value()},
                       {"provider_config_updated", false}};
    }
    // The key read at the start goes to the store together with the fetched models; models_removed
    // is always 0 in this answer.
    const ProviderModelsUpdate update = co_await state.store->write_provider_models(fetched.models, *api_key);
    if (!update.success) throw http::HttpError(500, "Failed to update provider configuration");
    co_return Json{{"message", "Successfully refreshed models. Added/updated " + std::to_string(update.models_written) +
                                   " models."},
                   {"models_added", update.models_written},
                   {"models_removed", 0},
                   {"backup_created", backup.has_value()},
                   {"provider_config_updated", true}};
}

http::HandlerResult list_models(const RouterContext& state) {
    // One snapshot for both, so the list and the memory-search item agree.
    const std::shared_ptr<const StoreState> snapshot = state.store->snapshot();
    // The snapshot pointer is held for the whole call, so this reference into its configuration
    // stays valid while the list is built.
    const Json& gateway = *snapshot->tarnwick_config;
    // list_configured_models ignores an absent or empty memory-search name and throws
    // std::invalid_argument for a stored entry it cannot list.
    return list_configured_models(gateway,
                                  config_tree::text_at(gateway, {"agents", "defaults", "memorySearch", "model"}));
}

async::Task<http::HandlerResult> set_default_model(RouterContext& state, http::Request& request) {
    const std::string& requested = text_field(request, "model_name");  // trimmed by the record
    // The fallback comparison and the answer use the normalized name, while the store receives the
    // name as requested.
    const std::string model_name = normalize_model_name(requested);
    const std::vector<std::string> fallbacks = state.store->get_fallback_models();
    if (std::find(fallbacks.begin(), fallbacks.end(), model_name) != fallbacks.end()) {
        // Refused with 400 and code MODEL_DUPLICATE_IN_FALLBACK before any backup or write.
        throw http::HttpError(400, "Default model cannot be one of the fallback models")
            .with_code("MODEL_DUPLICATE_IN_FALLBACK");
    }
    // A conflict that arose meanwhile is the store's ModelConflict: an internal error.
    ModelChange change = co_await state.store->change_default_model(requested);
    if (!change.success) throw http::HttpError(500, "Failed to set default model");
    co_return Json{{"message", "Default model set to " + model_name},
                   {"model_name", model_name},
                   {"provider", std::string(PROVIDER_ID)},
                   {"backup_created", change.backup_reference.has_value()},
                   {"previous_model", optional_text(change.previous_model)}};
}

async::Task<http::HandlerResult> set_fallback_models(RouterContext& state, http::Request& request) {
    // Trimmed, without blanks-only names or exact repeats, by the record.
    const std::vector<std::string> requested = request.record["fallback_model_names"].get<std::vector<std::string>>();
    std::vector<std::string> model_names;
    model_names.reserve(requested.size());
    // Each name is normalized for the default check and for the answer; the store is given the
    // requested names.
    for (const std::string& name : requested) model_names.push_back(normalize_model_name(name));
    // The stored default is compared, as stored, with the normalized names. A missing or empty
    // default skips the check.
    const std::optional<std::string> current_default = state.store->get_default_model();
    if (current_default && !current_default->empty() &&
        std::find(model_names.begin(), model_names.end(), *current_default) != model_names.end()) {
        throw http::HttpError(400, "Fallback model cannot be the same as the default model")
            .with_code("MODEL_DUPLICATE_DEFAULT");
    }
    FallbackChange change = co_await state.store->change_fallback_models(requested);
    if (!change.success) throw http::HttpError(500, "Failed to set fallback models");
    co_return Json{{"message", "Fallback models set successfully"},
                   {"fallback_models", std::move(model_names)},
                   {"provider", std::string(PROVIDER_ID)},
                   {"backup_created", change.backup_reference.has_value()},
                   {"previous_fallbacks", std::move(change.previous_fallbacks)}};
}

async::Task<http::HandlerResult> rollback(RouterContext& state) {
    const RollbackOutcome outcome = co_await state.store->roll_back();
    if (!outcome.success) {
        // The store's own error text is used when it is present and not empty.
        throw http::HttpError(500, outcome.error && !outcome.error->empty() ? *outcome.error
                                                                           : std::string("Failed to rollback configuration"));
    }
    // A missing new_default_model is answered as null, and new_fallback_models is used only when
    // it is an array; otherwise the answer has an empty list.
    const Json& changes = outcome.applied_changes;
    const auto new_fallbacks = changes.find("new_fallback_models");
    co_return Json{{"message", "Configuration rolled back to previous git backup commit"},
                   {"backup_created", outcome.backup_reference.has_value()},
                   {"server_default_model", changes.value("new_default_model", Json(nullptr))},
                   {"server_fallback_models", new_fallbacks != changes.end() && new_fallbacks->is_array()
                                                  ? *new_fallbacks
                                                  : Json::array()},
                   {"applied_changes", changes}};
}

async::Task<http::HandlerResult> force_rollback(RouterContext& state) {
    ForcedReset reset = co_await state.store->reset_models();
    if (!reset.success) throw http::HttpError(500, "Failed to force rollback configuration");
    // The reported default, memory-search and fallback values are the fixed forced ones, not
    // values read back from the store.
    co_return Json{{"message", "Force rollback completed successfully"},
                   {"backup_created", reset.backup_reference.has_value()},
                   {"default_model", provider_model_key(FORCED_DEFAULT_MODEL_ID)},
                   {"memory_search_model", std::string(FORCED_MEMORY_SEARCH_MODEL)},
                   {"fallback_models", Json::array()},
                   {"applied_changes", std::move(reset.applied_changes)}};
}

async::Task<http::HandlerResult> set_memory_search_model(RouterContext& state, http::Request& request) {
    // Stored and echoed as sent, surrounding blanks included.
    const std::string& model_name = text_field(request, "model_name");
    // A whitespace-only name is refused with 400 before the store is touched.
    if (trim_whitespace_view(model_name).empty()) throw http::HttpError(400, "Model name cannot be empty");
    ModelChange change = co_await state.store->change_memory_search_model(model_name);
    if (!change.success) throw http::HttpError(500, "Failed to set memory search model");
    co_return Json{{"message", "Memory search model set to " + model_name},
                   {"model_name", model_name},
                   {"backup_created", change.backup_reference.has_value()},
                   {"previous_model", optional_text(change.previous_model)}};
}

}  // namespace

http::RouteGroup model_provider_routes(RouterContext& state) {
    using namespace schemas;
    // Store writes wait in the store's queue; the model list answers from the snapshot.
    return {"model_provider", "/api/model_provider", "model_provider",
            {
                {.method = "POST",
                 .path = "/apikey",
                 .operation = "update_api_key",
                 .summary = "Update Api Key",
                 .request = &UpdateApiKeyRequest(),
                 .response = &UpdateApiKeyResponse(),
                 .errors = {400, 401, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return update_api_key(state, r); }},
                {.method = "POST",
                 .path = "/refresh-models",
                 .operation = "refresh_models",
                 .summary = "Refresh Models",
                 .request = &RefreshModelsRequest(),
                 .response = &RefreshModelsResponse(),
                 .errors = {400, 401, 409, 413, 500},
                 .async_handler = [&state](http::Request&) { return refresh_models(state); }},
                {.method = "GET",
                 .path = "/models",
                 .operation = "list_models",
                 .summary = "List Models",
                 .response = &ModelListResponse(),
                 .errors = {401, 500},
                 .handler = [&state](http::Request&) { return list_models(state); }},
                {.method = "POST",
                 .path = "/default-model",
                 .operation = "set_default_model",
                 .summary = "Set Default Model",
                 .request = &SetDefaultModelRequest(),
                 .response = &SetDefaultModelResponse(),
                 .errors = {400, 401, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return set_default_model(state, r); }},
                {.method = "POST",
                 .path = "/fallback-models",
                 .operation = "set_fallback_models",
                 .summary = "Set Fallback Models",
                 .request = &SetFallbackModelsRequest(),
                 .response = &SetFallbackModelsResponse(),
                 .errors = {400, 401, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return set_fallback_models(state, r); }},
                {.method = "POST",
                 .path = "/rollback",
                 .operation = "rollback_config",
                 .summary = "Rollback Config",
                 .request = &RollbackRequest(),
                 .response = &RollbackResponse(),
                 .errors = {401, 500},
                 .async_handler = [&state](http::Request&) { return rollback(state); }},
                {.method = "POST",
                 .path = "/force-rollback",
                 .operation = "force_rollback_config",
                 .summary = "Force Rollback Config",
                 .request = &ForceRollbackRequest(),
                 .response = &ForceRollbackResponse(),
                 .errors = {401, 409, 413, 500},
                 .async_handler = [&state](http::Request&) { return force_rollback(state); }},
                {.method = "POST",
                 .path = "/memory-search-model",
                 .operation = "set_memory_search_model",
                 .summary = "Set Memory Search Model",
                 .request = &SetMemorySearchModelRequest(),
                 .response = &SetMemorySearchModelResponse(),
                 .errors = {400, 401, 409, 413, 500},
                 .async_handler = [&state](http::Request& r) { return set_memory_search_model(state, r); }},
            }};
}

}  // namespace tc::routers
