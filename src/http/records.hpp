#pragma once
// Records: one declaration per request or response body. The declaration drives
// validation (422 entries with type/loc/msg/input), serialisation (every declared field,
// in order, base fields first, nulls included, nothing undeclared) and the JSON schema
// published in the API description.
//
// A record instance is an ordered JSON object; handlers read validated requests and
// build responses as JSON, and the record shapes them on the way in and out.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "utils/json_io.hpp"

namespace tc::http {

class Record;

// A value's JSON type as a record declares it.
class Type {
public:
    enum class Kind { boolean, integer, number, string, any, array, map, record };

    static Type boolean() { return Type(Kind::boolean); }
    static Type integer() { return Type(Kind::integer); }
    static Type number() { return Type(Kind::number); }
    static Type string() { return Type(Kind::string); }
    static Type any() { return Type(Kind::any); }  // any JSON value, null included
    static Type array_of(Type items);
    static Type map_of(Type values);  // an object with text keys
    static Type record(const Record& record);
    // A text that must be one of these values.
    static Type one_of(std::vector<std::string> values);
    // A file's bytes: a part of a multipart form, described as a binary string.
    static Type binary();

    // The same type, also admitting null.
    Type or_null() const;

    Kind kind() const { return kind_; }
    bool nullable() const { return nullable_; }
    const Type* items() const { return items_.get(); }
    const Record* record_type() const { return record_; }
    const std::vector<std::string>& allowed_values() const { return allowed_; }
    const std::string& format() const { return format_; }

private:
    explicit Type(Kind kind) : kind_(kind) {}
    Kind kind_;
    bool nullable_ = false;
    std::shared_ptr<const Type> items_;
    const Record* record_ = nullptr;
    std::vector<std::string> allowed_;
    std::string format_;
};

// One failed constraint, as sent in a 422 answer's detail list.
struct ValidationIssue {
    std::string type;  // "missing", "string_type", "string_too_short", ...
    Json loc;          // e.g. ["body", "api_key"]
    std::string msg;
    Json input;
    Json ctx;  // null when the constraint has no parameters
};

// Raised when a request breaks its record; carries every failed constraint.
class ValidationError : public std::exception {
public:
    explicit ValidationError(std::vector<ValidationIssue> issues) : issues_(std::move(issues)) {}
    const std::vector<ValidationIssue>& issues() const { return issues_; }
    const char* what() const noexcept override { return "request validation failed"; }
    // The 422 answer's detail list.
    Json detail() const;

private:
    std::vector<ValidationIssue> issues_;
};

// Raised by field and record validators with the message the client should see.
class ValueRefused : public std::runtime_error {
public:
    explicit ValueRefused(const std::string& message) : std::runtime_error(message) {}
};

// Field options, passed to Record::field in any order.
struct Default {
    Json value;
};
struct MinLength {
    std::size_t value;
};
struct MaxLength {
    std::size_t value;
};
struct Minimum {
    double value;
};
struct Maximum {
    double value;
};
struct MinItems {
    std::size_t value;
};
// Neither required nor defaulted: an absent value stays absent, in requests and in answers.
struct MayBeAbsent {};
// Checks or rewrites a field's value after its type was checked; throws ValueRefused.
struct FieldCheck {
    std::function<Json(Json)> check;
};

struct Field {
    Field(std::string field_name, Type field_type) : name(std::move(field_name)), type(std::move(field_type)) {}
    std::string name;
    Type type;
    std::string description;
    bool required = true;
    bool may_be_absent = false;
    Json default_value;  // used when not required and absent (unless it may be absent)
    std::optional<std::size_t> min_length, max_length, min_items;
    std::optional<double> minimum, maximum;
    std::vector<FieldCheck> checks;
};

// Checks a whole validated instance; may rewrite it; throws ValueRefused.
using RecordCheck = std::function<void(Json& instance)>;

class Record {
public:
    Record(std::string name, std::string description, const Record* base = nullptr);

    // Declares a field; without Default it is required. A field that the base record
    // already declares is redeclared in place (for example a different default).
    template <class... Options>
    Record& field(std::string name, Type type, std::string description, Options&&... options) {
        Field f{std::move(name), std::move(type)};
        f.description = std::move(description);
        (apply_option(f, std::forward<Options>(options)), ...);
        add_field(std::move(f));
        return *this;
    }
    Record& check(RecordCheck record_check);

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    const Record* base() const { return base_; }
    const std::vector<RecordCheck>& own_checks() const { return checks_; }
    // Base fields first, in declaration order.
    const std::vector<Field>& fields() const;

    // Validates `input` (the decoded body) and returns the instance with defaults filled
    // in, in declaration order. Throws ValidationError. `loc` is the location prefix.
    Json validate(const Json& input, const Json& loc = Json::array({"body"})) const;

    // Shapes a handler's value for sending: every declared field in order, the default or
    // null for an absent one (left out if it may be absent), nested records shaped too,
    // nothing undeclared.
    Json serialize(const Json& value) const;

    // The JSON schema of this record; nested records appear as $ref to
    // "#/components/schemas/<name>", and are collected into `referenced`.
    Json schema(std::vector<const Record*>& referenced) const;

private:
    static void apply_option(Field& f, Default d) {
        f.required = false;
        f.default_value = std::move(d.value);
    }
    static void apply_option(Field& f, MinLength v) { f.min_length = v.value; }
    static void apply_option(Field& f, MaxLength v) { f.max_length = v.value; }
    static void apply_option(Field& f, Minimum v) { f.minimum = v.value; }
    static void apply_option(Field& f, Maximum v) { f.maximum = v.value; }
    static void apply_option(Field& f, MinItems v) { f.min_items = v.value; }
    static void apply_option(Field& f, MayBeAbsent) {
        f.required = false;
        f.may_be_absent = true;
    }
    static void apply_option(Field& f, FieldCheck c) { f.checks.push_back(std::move(c)); }
    void add_field(Field f);

    std::string name_;
    std::string description_;
    const Record* base_;
    std::vector<Field> own_fields_;
    std::vector<RecordCheck> checks_;
    struct ResolvedFields {
        std::once_flag once;
        std::vector<Field> fields;
    };
    std::unique_ptr<ResolvedFields> resolved_ = std::make_unique<ResolvedFields>();
};

// The JSON schema of a type (used for fields and for list/map items).
Json type_schema(const Type& type, std::vector<const Record*>& referenced);

// The JSON schema of one field: its type, title, default and constraints, with its
// description too unless the caller places that elsewhere (query parameters do).
Json field_schema(const Field& field, std::vector<const Record*>& referenced, bool with_description);

// "api_key" -> "Api Key", the title the description shows for a field.
std::string field_title(const std::string& name);

}  // namespace tc::http
