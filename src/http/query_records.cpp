/*
 * Validates query strings against a record in two passes. Each query text is first converted to
 * its field's declared scalar type, with every occurrence gathered into a list for array fields,
 * and each failed conversion is recorded as an issue. The converted object then goes through the
 * record's own validation, whose issues are merged in unless their location was already reported
 * by conversion. query_parameters describes the same fields as OpenAPI query parameters.
 */
#include "http/query_records.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utils/text.hpp"

namespace tc::http {

namespace {

// Converts one query text to the type's JSON form, or records why it cannot be.
std::optional<Json> convert(const Type& type, const std::string& text, const Json& loc,
                            std::vector<ValidationIssue>& issues) {
    switch (type.kind()) {
        case Type::Kind::integer: {
            std::int64_t value = 0;
            // from_chars rejects a leading '+', so it is skipped by hand; begin != end refuses ""
            // and "+", and the end check refuses trailing text: "+5" gives 5, "5x" is refused.
            const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
            auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
            if (ec == std::errc() && end == text.data() + text.size() && begin != end) return Json(value);
            issues.push_back({"int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                              text, nullptr});
            return std::nullopt;
        }
        case Type::Kind::number: {
            // errno is cleared so that an out-of-range ERANGE can be seen; isfinite refuses the
            // "inf" and "nan" that strtod accepts, and empty text is refused explicitly.
            errno = 0;
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            if (!text.empty() && end == text.c_str() + text.size() && errno == 0 && std::isfinite(value)) {
                return Json(value);
            }
            issues.push_back(
                {"float_parsing", loc, "Input should be a valid number, unable to parse string as a number", text, nullptr});
            return std::nullopt;
        }
        case Type::Kind::boolean: {
            // Matched case-insensitively, so "Yes" and "ON" are true and "Off" is false; anything
            // else, empty text included, is an issue.
            std::string word = to_lower_ascii(text);
            if (word == "true" || word == "1" || word == "yes" || word == "on") return Json(true);
            if (word == "false" || word == "0" || word == "no" || word == "off") return Json(false);
            issues.push_back({"bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", text,
                              nullptr});
            return std::nullopt;
        }
        default:
            // Texts, and anything else, go to the record's own check as they are.
            return Json(text);
    }
}

}  // namespace

Json validate_query(const Record& record, const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<ValidationIssue> issues;
    Json converted = Json::object();
    for (const auto& field : record.fields()) {
        const Json loc = Json::array({"query", field.name});
        // For an array field each occurrence is converted with the item type, so "?tag=a&tag=b"
        // becomes ["a", "b"]; query names that match no field are ignored.
        const bool list = field.type.kind() == Type::Kind::array && field.type.items() != nullptr;
        for (const auto& [name, text] : query) {
            if (name != field.name) continue;
            auto value = convert(list ? *field.type.items() : field.type, text, loc, issues);
            // A text that fails conversion leaves the field absent, so the record would report it
            // again as missing; the merge below drops that second report.
            if (!value) continue;
            if (list) {
                if (!converted.contains(field.name)) converted[field.name] = Json::array();
                converted[field.name].push_back(std::move(*value));
            } else {
                converted[field.name] = std::move(*value);
            }
        }
    }
    Json instance;
    std::vector<ValidationIssue> refused;
    try {
        // The ["query"] prefix gives record issues locations of the form ["query", name], the same
        // form conversion uses, so the two sets can be compared.
        instance = record.validate(converted, Json::array({"query"}));
    } catch (const ValidationError& error) {
        refused = error.issues();
    }
    // A text that could not be converted is reported once, not again as missing.
    for (auto& issue : refused) {
        bool reported = false;
        // Locations are compared whole: a nested issue such as ["query", "tags", 0] never matches
        // a conversion issue and is always kept.
        for (const auto& known : issues) reported = reported || known.loc == issue.loc;
        if (!reported) issues.push_back(std::move(issue));
    }
    if (!issues.empty()) throw ValidationError(std::move(issues));
    return instance;
}

Json query_parameters(const Record& record, std::vector<const Record*>& referenced) {
    Json parameters = Json::array();
    for (const auto& field : record.fields()) {
        // Each field's description goes on the parameter itself, so its schema is built without
        // one.
        Json parameter = Json{{"name", field.name}, {"in", "query"}, {"required", field.required}};
        if (!field.description.empty()) parameter["description"] = field.description;
        parameter["schema"] = field_schema(field, referenced, false);
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

}  // namespace tc::http
