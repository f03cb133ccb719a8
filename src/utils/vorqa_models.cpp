/*
 * Reads the provider's two decoded answers into record lists sorted by id, merges them into the
 * details of the models a key may use, and builds gateway entries from one detail record.
 * parse_available_models and parse_model_details skip elements without a non-empty id text, and
 * report a wrong shape or an API failure as an error text with an empty list. merge_models either
 * keeps the catalogue records whose id is in the available list, or, when the catalogue result
 * carries an error, makes one default record per available model. context_window_from and
 * is_embedding_model are also called on their own.
 */
#include "utils/vorqa_models.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "utils/text.hpp"

namespace tc {

namespace {

// Each keyword is matched as a substring of the lower-cased id, so all keywords must stay lower
// case or they could never match.
constexpr std::array<std::string_view, 14> EMBEDDING_KEYWORDS = {
    "embed", "embedding", "bge",       "m3e",    "text-embedding", "gte-",  "e5-", "nomic-embed",
    "instructor", "minilm", "sentence-transformers", "baai", "voyage", "cohere-embed"};

// Tags are compared as exact texts by has_tag; either of the two reasoning tags sets
// supports_reasoning.
constexpr std::string_view VISION_TAG = "视觉";
constexpr std::string_view REASONING_TAG = "推理";
constexpr std::string_view INTERLEAVED_REASONING_TAG = "交替推理";
// Compared case-sensitively with starts_with in build_model_config.
constexpr std::string_view RESPONSES_API_PREFIX = "VORQA-O";

// An API error message is copied into an error text that an HTTP answer carries: keep it short.
constexpr std::size_t MAX_MESSAGE_BYTES = 300;

// MAX_CONTEXT_UNITS is the largest unit count whose product with 1000 still fits in int64_t, so
// the final multiplication in context_window_from cannot overflow.
constexpr std::int64_t TOKENS_PER_CONTEXT_UNIT = 1000;
constexpr std::int64_t MAX_CONTEXT_UNITS = std::numeric_limits<std::int64_t>::max() / TOKENS_PER_CONTEXT_UNIT;

// The pointer refers into object and is only valid while object lives unchanged; every caller
// passes a value already checked to be an object.
const Json* member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Null, numbers and any other non-text value give the fallback rather than being converted.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Absent, non-text and empty values all give null, which the parsers treat as an element to skip.
const std::string* non_empty_text(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return nullptr;
    const auto& text = value->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

// The whole part is taken before the range check, so 0.9 is refused (whole part 0) while 1.9 gives
// 1 unit; NaN and infinities are refused first, and the bound check keeps the cast to int64_t in
// range.
std::optional<std::int64_t> units_from(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    if (whole < 1 || whole > static_cast<double>(MAX_CONTEXT_UNITS)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// "200", " 1.5 ", "+2e2": a decimal number with nothing else around it but white space.
std::optional<std::int64_t> units_from_text(std::string_view text) {
    // from_chars does not accept a leading plus, so one is stripped here; a second sign ("++5",
    // "+-5") or a leading minus is then refused. For example " +2e2 " becomes "2e2", then 200.0,
    // then 200 units.
    text = trim_whitespace_view(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be consumed: "12abc" stops early and is refused. "inf" and "nan"
    // parse here but are refused by units_from.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return units_from(value);
}

// An absent or non-array value gives an empty list; text elements are kept in order, duplicates
// included.
std::vector<std::string> tags_from(const Json* tags) {
    std::vector<std::string> result;
    if (tags == nullptr || !tags->is_array()) return result;
    for (const auto& tag : *tags) {
        if (tag.is_string()) result.push_back(tag.get<std::string>());
    }
    return result;
}

bool has_tag(const std::vector<std::string>& tags, std::string_view wanted) {
    return std::find(tags.begin(), tags.end(), wanted) != tags.end();
}

// A text message is used as it is, any other non-null value is dumped compactly; both are passed
// through clip_for_log with MAX_MESSAGE_BYTES.
std::string api_error_message(const Json& body) {
    const Json* message = member(body, "message");
    if (message == nullptr || message->is_null()) return "Unknown error";
    const std::string text = message->is_string() ? message->get<std::string>() : json_io::dump(*message, -1);
    return clip_for_log(text, MAX_MESSAGE_BYTES);
}

ModelDetail detail_from(const Json& element, const std::string& id) {
    ModelDetail detail;
    detail.id = id;
    detail.tags = tags_from(member(element, "tags"));
    detail.context_window = context_window_from(member(element, "context"));
    detail.supports_vision = has_tag(detail.tags, VISION_TAG);
    detail.supports_reasoning =
        has_tag(detail.tags, REASONING_TAG) || has_tag(detail.tags, INTERLEAVED_REASONING_TAG);
    detail.upstream_type = text_or(element, "upstream_type", "openai");
    // An absent is_available counts as available; when present, only the exact text "true" does,
    // so a boolean true, "True" or null mark the model unavailable.
    const Json* available = member(element, "is_available");
    detail.is_available = available == nullptr || (available->is_string() && available->get<std::string>() == "true");
    return detail;
}

// stable_sort keeps records with equal ids in the order received.
template <class Record>
void sort_by_id(std::vector<Record>& records) {
    // std::string compares bytes as unsigned values: code-point order for UTF-8.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
}

}  // namespace

Json ModelDetail::to_json() const {
    Json result = Json::object();
    result["id"] = id;
    result["contextWindow"] = context_window;
    result["supportsVision"] = supports_vision;
    result["supportsReasoning"] = supports_reasoning;
    result["tags"] = tags;
    result["upstreamType"] = upstream_type;
    result["isAvailable"] = is_available;
    return result;
}

// Lower-casing is ASCII only; any id containing a keyword anywhere counts as an embedding model.
bool is_embedding_model(std::string_view model_id) {
    const std::string lowered = to_lower_ascii(model_id);
    return std::any_of(EMBEDDING_KEYWORDS.begin(), EMBEDDING_KEYWORDS.end(),
                       [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; });
}

// Costs are always zero and name repeats the id. Each entry gets exactly one of api and compat:
// "VORQA-O1" gets api "openai-responses", while "vorqa-o1" gets compat with supportsDeveloperRole
// false.
Json build_model_config(const ModelDetail& detail, std::int64_t max_tokens) {
    Json entry = Json::object();
    entry["id"] = detail.id;
    entry["name"] = detail.id;
    entry["reasoning"] = detail.supports_reasoning;
    entry["input"] = detail.supports_vision ? Json::array({"text", "image"}) : Json::array({"text"});
    entry["cost"] = Json{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}};
    entry["contextWindow"] = detail.context_window;
    entry["maxTokens"] = max_tokens;
    if (detail.id.starts_with(RESPONSES_API_PREFIX)) {
        entry["api"] = "openai-responses";
    } else {
        entry["compat"] = Json{{"supportsDeveloperRole", false}};
    }
    return entry;
}

std::int64_t context_window_from(const Json* context) {
    // 128 units times 1000 equals DEFAULT_CONTEXT_WINDOW, the value every other unusable input
    // also returns.
    if (context == nullptr) return 128 * TOKENS_PER_CONTEXT_UNIT;
    std::optional<std::int64_t> units;
    // Signed and unsigned integers are range-checked in their own types, so a value beyond int64_t
    // is refused instead of wrapping; 256 gives 256000 tokens, while 0 or -5 give the default.
    if (context->is_number_integer() && !context->is_number_unsigned()) {
        const auto value = context->get<std::int64_t>();
        if (value >= 1 && value <= MAX_CONTEXT_UNITS) units = value;
    } else if (context->is_number_unsigned()) {
        const auto value = context->get<std::uint64_t>();
        if (value >= 1 && value <= static_cast<std::uint64_t>(MAX_CONTEXT_UNITS)) units = static_cast<std::int64_t>(value);
    } else if (context->is_number_float()) {
        units = units_from(context->get<double>());
    } else if (context->is_string()) {
        // "128" gives 128000, "abc" or "-1" the default; booleans, arrays and objects match no
        // branch and also give the default.
        units = units_from_text(context->get_ref<const std::string&>());
    }
    return units ? *units * TOKENS_PER_CONTEXT_UNIT : DEFAULT_CONTEXT_WINDOW;
}

AvailableModelsResult parse_available_models(const Json& body) {
    const Json* candidates = nullptr;
    // An object without data falls through to the array test and is reported as an unexpected
    // format.
    if (body.is_object() && body.contains("data")) {
        candidates = &body["data"];
    } else if (body.is_array()) {
        candidates = &body;
    } else {
        return {{}, "Unexpected response format"};
    }
    if (!candidates->is_array()) return {{}, "Unexpected response format"};
    AvailableModelsResult result;
    for (const auto& candidate : *candidates) {
        // Skipped elements add no error, so an array of only invalid elements gives an empty list
        // with no error.
        if (!candidate.is_object()) continue;
        const std::string* id = non_empty_text(candidate, "id");
        if (id == nullptr) continue;
        AvailableModel model;
        model.id = *id;
        model.object = text_or(candidate, "object", "model");
        // created keeps whatever JSON type was received; when absent it stays null.
        if (const Json* created = member(candidate, "created")) model.created = *created;
        model.owned_by = text_or(candidate, "owned_by", "unknown");
        result.models.push_back(std::move(model));
    }
    sort_by_id(result.models);
    return result;
}

ModelDetailsResult parse_model_details(const Json& body) {
    if (!body.is_object()) return {{}, "Unexpected response format (expected JSON object)"};
    const Json* code = member(body, "code");
    // code must be the text "200": a numeric 200 is reported as an API error.
    if (code == nullptr || !code->is_string() || code->get<std::string>() != "200") {
        return {{}, "API error: " + api_error_message(body)};
    }
    const Json* data = member(body, "data");
    // A 200 answer without data is an empty list with no error, unlike a data member that is
    // present but not an array.
    if (data == nullptr) return {};
    if (!data->is_array()) return {{}, "Unexpected response format (data field should be an array)"};
    ModelDetailsResult result;
    for (const auto& element : *data) {
        if (!element.is_object()) continue;
        const std::string* id = non_empty_text(element, "real_model_name");
        if (id == nullptr) continue;
        result.models.push_back(detail_from(element, *id));
    }
    sort_by_id(result.models);
    return result;
}

std::vector<ModelDetail> merge_models(const std::vector<AvailableModel>& available,
                                      const ModelDetailsResult& catalogue) {
    std::vector<ModelDetail> merged;
    // Default records have vision and reasoning off and DEFAULT_CONTEXT_WINDOW as context.
    if (catalogue.error) {
        merged.reserve(available.size());
        for (const auto& model : available) {
            ModelDetail detail;
            detail.id = model.id;
            merged.push_back(std::move(detail));
        }
        return merged;
    }
    // The set holds views into available's ids, valid for this call. Ids found on only one side
    // are dropped: available {A, B} with catalogue {B, C} gives just B, and an empty catalogue
    // without error gives an empty list.
    std::unordered_set<std::string_view> available_ids;
    for (const auto& model : available) available_ids.insert(model.id);
    for (const auto& detail : catalogue.models) {
        if (available_ids.contains(detail.id)) merged.push_back(detail);
    }
    return merged;
}

}  // namespace tc
