/*
 * Describes the JSONPath editing endpoints for the configuration: query, validate and locate, set,
 * and roll back. Every request except the rollback gets its jsonpath field from with_expression,
 * which appends it with MinLength 1 so that an empty expression breaks the bound. The responses
 * take SuccessResponse as their base. Each record is a function-local static built once.
 */
#include "schemas/manual_json.hpp"

#include "schemas/base.hpp"

namespace tc::schemas {

using http::Default;
using http::MinLength;
using http::Record;
using http::Type;

namespace {

Record with_expression(Record record) {
    // This is the single place that sets the expression's bound, so changing it here changes all
    // three requests that use it.
    record.field("jsonpath", Type::string(), "JSONPath expression", MinLength{1});
    return record;
}

}  // namespace

const Record& JsonPathGetRequest() {
    static const Record record = with_expression(Record("JsonPathGetRequest", "Request to query values by JSONPath"));
    return record;
}

const Record& JsonPathGetResponse() {
    static const Record record = std::move(
        Record("JsonPathGetResponse", "Values matched by a JSONPath query", &SuccessResponse())
            .field("jsonpath", Type::string(), "JSONPath expression as sent")
            .field("results", Type::array_of(Type::any()), "Matched values", Default{Json::array()})
            .field("found", Type::boolean(), "Whether anything matched")
            .field("config_path", Type::string(), "Path to Tarnwick config file"));
    return record;
}

const Record& JsonPathLocateRequest() {
    static const Record record =
        with_expression(Record("JsonPathLocateRequest", "Request to check a JSONPath expression and locate its matches"));
    return record;
}

const Record& JsonPathLocateResponse() {
    // position is a byte offset, not a character index, so in an expression with multi-byte
    // characters it can exceed the number of characters before the error. paths holds at most
    // 10000 entries, truncated reports when more matched, and truncated has no default.
    static const Record record = std::move(
        Record("JsonPathLocateResponse", "Whether a JSONPath expression is valid, and where it matches",
               &SuccessResponse())
            .field("valid", Type::boolean(), "Whether the expression is well formed")
            .field("error", Type::string().or_null(), "Why the expression is malformed", Default{nullptr})
            .field("position", Type::integer().or_null(), "Byte offset in the expression where it goes wrong",
                   Default{nullptr})
            .field("paths", Type::array_of(Type::string()), "Normalized paths of the matches, at most 10000",
                   Default{Json::array()})
            .field("truncated", Type::boolean(), "Whether there are more matches than listed"));
    return record;
}

const Record& JsonPathSetRequest() {
    // create_path defaults to true, so a set into a missing branch creates the containers unless
    // the client sends false.
    static const Record record = std::move(
        with_expression(Record("JsonPathSetRequest", "Request to set a value by JSONPath"))
            .field("value", Type::any(), "Value to set")
            .field("create_path", Type::boolean(), "Create missing containers on the way", Default{true}));
    return record;
}

const Record& JsonPathSetResponse() {
    // previous_value defaults to null, which a client cannot tell apart from a first match whose
    // old value was null.
    static const Record record = std::move(
        Record("JsonPathSetResponse", "Result of setting a value by JSONPath", &SuccessResponse())
            .field("jsonpath", Type::string(), "JSONPath expression as sent")
            .field("previous_value", Type::any(), "Value of the first match before the write", Default{nullptr})
            .field("new_value", Type::any(), "Value written")
            .field("backup_created", Type::boolean(), "Whether a backup was created")
            .field("config_path", Type::string(), "Path to Tarnwick config file"));
    return record;
}

const Record& JsonPathRollbackRequest() {
    // Built with no fields, because the rollback takes no parameters.
    static const Record record("JsonPathRollbackRequest", "Request to undo the last configuration change");
    return record;
}

const Record& JsonPathRollbackResponse() {
    static const Record record = std::move(
        Record("JsonPathRollbackResponse", "Result of rolling back to the previous backup", &SuccessResponse())
            .field("backup_path", Type::string(), "Backup reference now in effect")
            .field("config_path", Type::string(), "Path to Tarnwick config file")
            .field("restored_from_backup", Type::boolean(), "Whether the file was restored from the backup"));
    return record;
}

}  // namespace tc::schemas
