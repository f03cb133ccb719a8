/*
 * Builds the model-list answer from the gateway configuration's provider entries, and previews an
 * API key without showing it whole. list_configured_models walks the provider's stored model
 * entries and turns each one into a listing item with model_info. model_info fills absent members
 * with defaults and throws std::invalid_argument on a wrong type. Items are split into chat or
 * embedding by is_embedding_model on their id. The memory-search model is added as a fixed
 * embedding item when no embedding item has its id. api_key_preview counts UTF-8 characters rather
 * than bytes, so its head and tail always cut on character boundaries.
 */
#include "routers/model_listing.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "services/config_manager/config_tree.hpp"
#include "services/config_manager/constants.hpp"
#include "utils/vorqa_models.hpp"

namespace tc::routers {

namespace {

// With 8 + 4 characters shown, a 13-character key would be shown all but one character. Keys of fewer than 20 characters
// preview as "***", so a preview never shows more than 12 of 20 or more characters.
constexpr std::size_t PREVIEW_MIN_LENGTH = 20;
constexpr std::size_t PREVIEW_HEAD = 8;
constexpr std::size_t PREVIEW_TAIL = 4;

// The memory-search item's fixed capabilities when the provider entry does not list it.
constexpr std::int64_t MEMORY_SEARCH_CONTEXT_WINDOW = 8192;
constexpr std::int64_t MEMORY_SEARCH_MAX_TOKENS = 2048;

// A UTF-8 continuation byte has the bit pattern 10xxxxxx, so masking the top two bits with 0xC0
// and comparing with 0x80 tests for it.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offsets of each character's start (UTF-8), so the preview never splits a character.
std::vector<std::size_t> character_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    // Each byte that is not a continuation byte starts a character: for "aé" (bytes 61 C3 A9) the
    // starts are {0, 1}.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation_byte(text[i])) starts.push_back(i);
    }
    return starts;
}

// Being [[noreturn]] lets every refusal stand in place of a return on its failing path, and each
// refusal shares one message prefix.
[[noreturn]] void unlistable(const std::string& what) {
    throw std::invalid_argument("A stored model entry cannot be listed: " + what);
}

// A member of the expected kind, the default when absent, a refusal otherwise.
template <class Check>
const Json& member_or(const Json& entry, const char* key, const Json& fallback, Check is_kind) {
    // The returned reference points either into entry or at fallback, so the fallback must outlive
    // its use. A member that is present but null counts as another type and is refused.
    const auto found = entry.find(key);
    if (found == entry.end()) return fallback;
    if (!is_kind(*found)) unlistable(std::string("'") + key + "' has another type");
    return *found;
}

// Defaults: name is the id, input is ["text"], reasoning is false, the limits are the configured
// defaults and upstream_type is "openai-completions". For example,
// {"id":"m","input":["text","image"]} lists with supports_vision true and every other field
// defaulted.
Json model_info(const Json& entry) {
    if (!entry.is_object()) unlistable("not an object");
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) unlistable("no text 'id'");
    // Built once, and each call reuses them; member_or may return a reference to any of them.
    static const Json text_only = Json::array({"text"});
    static const Json no = false;
    static const Json default_context = DEFAULT_CONTEXT_WINDOW;
    static const Json default_max_tokens = DEFAULT_MAX_TOKENS;
    static const Json completions = "openai-completions";
    const auto is_text = [](const Json& v) { return v.is_string(); };
    const auto is_integer = [](const Json& v) { return v.is_number_integer(); };
    const Json& name = member_or(entry, "name", *id, is_text);
    const Json& input = member_or(entry, "input", text_only, [](const Json& v) { return v.is_array(); });
    // An empty input array is accepted: it lists no input types and vision stays off. Any
    // non-string kind also fails the "text" comparison and refuses the listing.
    bool vision = false;
    for (const Json& kind : input) {
        if (kind == "image") {
            vision = true;
        } else if (kind != "text") {
            unlistable("an input kind other than \"text\" or \"image\"");
        }
    }
    return Json{{"id", *id},
                {"name", name},
                {"provider", std::string(PROVIDER_ID)},
                {"capabilities",
                 Json{{"input_types", input},
                      {"reasoning", member_or(entry, "reasoning", no, [](const Json& v) { return v.is_boolean(); })},
                      {"context_window", member_or(entry, "contextWindow", default_context, is_integer)},
                      {"max_tokens", member_or(entry, "maxTokens", default_max_tokens, is_integer)},
                      {"supports_vision", vision}}},
                {"tags", Json::array()},
                {"upstream_type", member_or(entry, "api", completions, is_text)},
                {"is_available", true}};
}

// The only item whose tags are not empty; its id doubles as its name.
Json memory_search_item(const std::string& id) {
    return Json{{"id", id},
                {"name", id},
                {"provider", std::string(PROVIDER_ID)},
                {"capabilities", Json{{"input_types", Json::array({"text"})},
                                      {"reasoning", false},
                                      {"context_window", MEMORY_SEARCH_CONTEXT_WINDOW},
                                      {"max_tokens", MEMORY_SEARCH_MAX_TOKENS},
                                      {"supports_vision", false}}},
                {"tags", Json::array({"memory-search"})},
                {"upstream_type", "openai-completions"},
                {"is_available", true}};
}

// Counts are taken before the arrays are moved into the answer. total_count is their sum: 3 chat
// and 2 embedding give 5.
Json model_list(Json chat, Json embedding, std::string message) {
    const auto chat_count = static_cast<std::int64_t>(chat.size());
    const auto embedding_count = static_cast<std::int64_t>(embedding.size());
    return Json{{"message", std::move(message)},
                {"chat_models", std::move(chat)},
                {"embedding_models", std::move(embedding)},
                {"total_count", chat_count + embedding_count},
                {"chat_models_count", chat_count},
                {"embedding_models_count", embedding_count},
                {"provider", std::string(PROVIDER_ID)}};
}

}  // namespace

// With a 24-character ASCII key, head_end = starts[8] = 8 and tail_start = starts[20] = 20, so the
// first 8 bytes, "..." and the last 4 are kept. With multibyte characters these are the byte
// offsets of the 9th and the fourth-last character.
std::string api_key_preview(std::string_view api_key) {
    const std::vector<std::size_t> starts = character_starts(api_key);
    // The test counts characters, not bytes; an empty key also gives "***".
    if (starts.size() < PREVIEW_MIN_LENGTH) return "***";
    const std::size_t head_end = starts[PREVIEW_HEAD];
    const std::size_t tail_start = starts[starts.size() - PREVIEW_TAIL];
    return std::string(api_key.substr(0, head_end)) + "..." + std::string(api_key.substr(tail_start));
}

std::string memory_search_model_id(std::string_view name) {
    const auto slash = name.find('/');
    // With no "/", the whole name is the id; "p/" gives an empty id.
    if (slash == std::string_view::npos) return std::string(name);
    const std::string_view rest = name.substr(slash + 1);
    return std::string(rest.substr(0, rest.find('/')));
}

Json list_configured_models(const Json& gateway_config, const std::optional<std::string>& memory_search_model) {
    const Json* entries = config_tree::find_path(gateway_config, {"models", "providers", PROVIDER_ID, "models"});
    // An absent path, a non-array value and an empty array all give the same empty answer, and the
    // memory-search model is not consulted in that case.
    if (entries == nullptr || !entries->is_array() || entries->empty()) {
        return model_list(Json::array(), Json::array(), "No models configured. Please refresh models first.");
    }
    Json chat = Json::array();
    Json embedding = Json::array();
    // A single bad entry throws out of the whole listing, so no partial list is ever returned.
    for (const Json& entry : *entries) {
        Json info = model_info(entry);
        const bool is_embedding = is_embedding_model(info["id"].get_ref<const std::string&>());
        (is_embedding ? embedding : chat).push_back(std::move(info));
    }
    // Only embedding items are compared with the derived id. A chat item with the same id
    // therefore still gets a second, embedding item.
    if (memory_search_model && !memory_search_model->empty()) {
        const std::string id = memory_search_model_id(*memory_search_model);
        const bool listed = std::any_of(embedding.begin(), embedding.end(),
                                        [&id](const Json& item) { return item["id"] == id; });
        if (!listed) embedding.push_back(memory_search_item(id));
    }
    // The counts here include any memory-search item added above.
    std::string message = "Retrieved " + std::to_string(chat.size()) + " chat models and " +
                          std::to_string(embedding.size()) + " embedding models";
    return model_list(std::move(chat), std::move(embedding), std::move(message));
}

}  // namespace tc::routers
