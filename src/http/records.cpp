/*
 * Defines value types and records and the three things done with them: validating JSON input,
 * shaping output, and describing both as OpenAPI schemas. A Record's field list merges its base's
 * fields with its own and is resolved once, on first use. Validator walks the input against each
 * field's Type recursively and gathers every issue instead of stopping at the first; record checks
 * run only on an object whose fields all passed. Serialization and schema building walk the same
 * field list, and schema building adds each record it meets to a shared `referenced` list.
 */
#include "http/records.hpp"

#include <cmath>
#include <sstream>

namespace tc::http {

Type Type::array_of(Type items) {
    Type t(Kind::array);
    // The nested type sits behind a shared pointer to const, so copies of an array or map Type
    // share it.
    t.items_ = std::make_shared<const Type>(std::move(items));
    return t;
}

Type Type::map_of(Type values) {
    Type t(Kind::map);
    t.items_ = std::make_shared<const Type>(std::move(values));
    return t;
}

Type Type::record(const Record& record) {
    Type t(Kind::record);
    t.record_ = &record;
    return t;
}

// A one_of is an ordinary string kind with an allowed list: validation requires an exact match and
// the schema gains an enum.
Type Type::one_of(std::vector<std::string> values) {
    Type t(Kind::string);
    t.allowed_ = std::move(values);
    return t;
}

// The binary format affects only the schema; validation treats the value as a plain string.
Type Type::binary() {
    Type t(Kind::string);
    t.format_ = "binary";
    return t;
}

Type Type::or_null() const {
    Type t = *this;
    t.nullable_ = true;
    return t;
}

Json ValidationError::detail() const {
    Json list = Json::array();
    for (const auto& issue : issues_) {
        Json entry = Json::object();
        entry["type"] = issue.type;
        entry["loc"] = issue.loc;
        entry["msg"] = issue.msg;
        entry["input"] = issue.input;
        // A null ctx is left out of the entry, in line with ctx being MayBeAbsent in the issue
        // record.
        if (!issue.ctx.is_null()) entry["ctx"] = issue.ctx;
        list.push_back(std::move(entry));
    }
    return list;
}

Record::Record(std::string name, std::string description, const Record* base)
    : name_(std::move(name)), description_(std::move(description)), base_(base) {}

void Record::add_field(Field f) {
    // Redeclaring a name replaces the earlier own field in place, so it keeps its original
    // position.
    for (auto& existing : own_fields_) {
        if (existing.name == f.name) {
            existing = std::move(f);
            return;
        }
    }
    own_fields_.push_back(std::move(f));
}

Record& Record::check(RecordCheck record_check) {
    checks_.push_back(std::move(record_check));
    return *this;
}

const std::vector<Field>& Record::fields() const {
    // Resolved lazily: records are declared as statics in several files, and a base
    // record may not be built yet when a derived one is.
    std::call_once(resolved_->once, [this] {
        auto& all_fields_ = resolved_->fields;
        // Base fields come first and an own field of the same name takes over the base field's
        // slot: base [a, b] with own [b', c] gives [a, b', c].
        if (base_ != nullptr) all_fields_ = base_->fields();
        for (const auto& f : own_fields_) {
            bool replaced = false;
            for (auto& inherited : all_fields_) {
                // There is no break: every inherited entry with that name is replaced.
                if (inherited.name == f.name) {
                    inherited = f;
                    replaced = true;
                }
            }
            if (!replaced) all_fields_.push_back(f);
        }
    });
    return resolved_->fields;
}

namespace {

// Returns a copy with one more step: ["body"] with "name" gives ["body", "name"].
Json with(const Json& loc, const Json& part) {
    Json out = loc;
    out.push_back(part);
    return out;
}

std::string format_number(double value) {
    // Whole values below 1e15 print without a fraction (5.0 gives "5"); the rest use the stream's
    // default format (0.5 gives "0.5").
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    std::ostringstream out;
    out << value;
    return out.str();
}

std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two-byte "é"
        // counts as one character.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string quoted_choices(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // ["a", "b", "c"] gives "'a', 'b' or 'c'", and two values give "'a' or 'b'".
        if (i > 0) out += (i + 1 == values.size()) ? " or " : ", ";
        out += "'" + values[i] + "'";
    }
    return out;
}

std::string plural(std::size_t n, const char* word) {
    // plural(1, "item") gives "1 item", while 0 and 3 give "0 items" and "3 items".
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

class Validator {
public:
    std::vector<ValidationIssue> issues;

    void issue(std::string type, Json loc, std::string msg, Json input, Json ctx = nullptr) {
        issues.push_back({std::move(type), std::move(loc), std::move(msg), std::move(input), std::move(ctx)});
    }

    // Returns the accepted value, or nullopt after recording why it was refused.
    std::optional<Json> value(const Type& type, const Json& input, const Json& loc) {
        // Null is accepted here only for a nullable type; otherwise it falls through to the kind
        // checks, where only `any` accepts it.
        if (input.is_null() && type.nullable()) return Json(nullptr);
        switch (type.kind()) {
            case Type::Kind::any:
                return input;
            case Type::Kind::boolean:
                if (input.is_boolean()) return input;
                issue("bool_type", loc, "Input should be a valid boolean", input);
                return std::nullopt;
            case Type::Kind::integer:
                if (input.is_number_integer()) return input;
                // A float with no fractional part passes as an integer, so 3.0 becomes 3 and 3.5
                // is refused; the 9.2e18 bound keeps the cast within int64.
                if (input.is_number_float()) {
                    double d = input.get<double>();
                    if (std::floor(d) == d && std::fabs(d) < 9.2e18) return Json(static_cast<std::int64_t>(d));
                    issue("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                          input);
                    return std::nullopt;
                }
                issue("int_type", loc, "Input should be a valid integer", input);
                return std::nullopt;
            case Type::Kind::number:
                // Integers pass as numbers unchanged; shaping adds the fraction later, on output.
                if (input.is_number()) return input;
                issue("float_type", loc, "Input should be a valid number", input);
                return std::nullopt;
            case Type::Kind::string:
                if (!input.is_string()) {
                    issue("string_type", loc, "Input should be a valid string", input);
                    return std::nullopt;
                }
                if (!type.allowed_values().empty()) {
                    const auto& text = input.get_ref<const std::string&>();
                    for (const auto& allowed : type.allowed_values()) {
                        if (allowed == text) return input;
                    }
                    std::string expected = quoted_choices(type.allowed_values());
                    issue("literal_error", loc, "Input should be " + expected, input, Json{{"expected", expected}});
                    return std::nullopt;
                }
                return input;
            case Type::Kind::array: {
                if (!input.is_array()) {
                    issue("list_type", loc, "Input should be a valid list", input);
                    return std::nullopt;
                }
                Json out = Json::array();
                bool ok = true;
                // Every item is checked, so each bad one is reported under its own index; one
                // failure refuses the whole list.
                for (std::size_t i = 0; i < input.size(); ++i) {
                    auto item = value(*type.items(), input[i], with(loc, i));
                    if (item) out.push_back(std::move(*item));
                    else ok = false;
                }
                if (!ok) return std::nullopt;
                return out;
            }
            case Type::Kind::map: {
                if (!input.is_object()) {
                    issue("dict_type", loc, "Input should be a valid dictionary", input);
                    return std::nullopt;
                }
                Json out = Json::object();
                bool ok = true;
                for (const auto& [key, member] : input.items()) {
                    auto item = value(*type.items(), member, with(loc, key));
                    if (item) out[key] = std::move(*item);
                    else ok = false;
                }
                if (!ok) return std::nullopt;
                return out;
            }
            case Type::Kind::record:
                return record(*type.record_type(), input, loc);
        }
        return std::nullopt;
    }

    std::optional<Json> record(const Record& rec, const Json& input, const Json& loc) {
        if (!input.is_object()) {
            issue("model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from",
                  input);
            return std::nullopt;
        }
        // Issues are counted from here, so a failure in any field of this record, nested ones
        // included, refuses the record.
        std::size_t before = issues.size();
        Json out = Json::object();
        for (const auto& f : rec.fields()) {
            Json field_loc = with(loc, f.name);
            auto found = input.find(f.name);
            if (found == input.end()) {
                if (f.required) {
                    // A missing required field is reported with the whole input object as its
                    // input; an optional field is left out when MayBeAbsent, otherwise filled with
                    // its default. Keys that no field names are dropped.
                    issue("missing", field_loc, "Field required", input);
                } else if (!f.may_be_absent) {
                    out[f.name] = f.default_value;
                }
                continue;
            }
            auto accepted = value(f.type, *found, field_loc);
            if (!accepted) continue;
            // A null accepted by a nullable type skips the length, range and check rules.
            if (!accepted->is_null()) {
                if (!constraints_hold(f, *accepted, field_loc)) continue;
                if (!checks_pass(f, *accepted, *found, field_loc)) continue;
            }
            out[f.name] = std::move(*accepted);
        }
        if (issues.size() != before) return std::nullopt;
        // Record checks see only objects whose fields all passed; the first refusal ends the
        // validation.
        for (const auto& c : record_checks(rec)) {
            try {
                c(out);
            } catch (const ValueRefused& e) {
                issue("value_error", loc, std::string("Value error, ") + e.what(), input, Json{{"error", e.what()}});
                return std::nullopt;
            }
        }
        return out;
    }

    static std::vector<RecordCheck> record_checks(const Record& rec);

private:
    // Runs the field's checks, which may rewrite the value; records the first refusal.
    bool checks_pass(const Field& f, Json& value, const Json& input, const Json& loc) {
        // Checks run in order, each one receiving the previous one's output; `value` is the
        // caller's accepted value, so a rewrite lands in the output.
        for (const auto& c : f.checks) {
            try {
                value = c.check(std::move(value));
            } catch (const ValueRefused& e) {
                issue("value_error", loc, std::string("Value error, ") + e.what(), input, Json{{"error", e.what()}});
                return false;
            }
        }
        return true;
    }

    bool constraints_hold(const Field& f, const Json& v, const Json& loc) {
        // Every broken constraint is recorded, not just the first; numbers are compared as
        // doubles.
        std::size_t before = issues.size();
        if (v.is_string()) {
            std::size_t n = code_points(v.get_ref<const std::string&>());
            if (f.min_length && n < *f.min_length) {
                issue("string_too_short", loc, "String should have at least " + plural(*f.min_length, "character"), v,
                      Json{{"min_length", *f.min_length}});
            }
            if (f.max_length && n > *f.max_length) {
                issue("string_too_long", loc, "String should have at most " + plural(*f.max_length, "character"), v,
                      Json{{"max_length", *f.max_length}});
            }
        }
        // Only a minimum item count exists for lists, and it is checked on the list after its
        // items were validated.
        if (v.is_array() && f.min_items && v.size() < *f.min_items) {
            issue("too_short", loc,
                  "List should have at least " + plural(*f.min_items, "item") + " after validation, not " +
                      std::to_string(v.size()),
                  v, Json{{"field_type", "List"}, {"min_length", *f.min_items}, {"actual_length", v.size()}});
        }
        if (v.is_number()) {
            double d = v.get<double>();
            if (f.minimum && d < *f.minimum) {
                issue("greater_than_equal", loc, "Input should be greater than or equal to " + format_number(*f.minimum),
                      v, Json{{"ge", *f.minimum}});
            }
            if (f.maximum && d > *f.maximum) {
                issue("less_than_equal", loc, "Input should be less than or equal to " + format_number(*f.maximum), v,
                      Json{{"le", *f.maximum}});
            }
        }
        return issues.size() == before;
    }
};

}  // namespace

// Record checks of the base first, then the record's own.
std::vector<RecordCheck> Validator::record_checks(const Record& rec) {
    std::vector<RecordCheck> all;
    // Recurses up the base chain, so the deepest base's checks come first.
    if (rec.base() != nullptr) all = record_checks(*rec.base());
    const auto& own = rec.own_checks();
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

Json Record::validate(const Json& input, const Json& loc) const {
    Validator validator;
    auto result = validator.record(*this, input, loc);
    // All gathered issues are thrown together; `loc` prefixes every location.
    if (!result) throw ValidationError(std::move(validator.issues));
    return std::move(*result);
}

namespace {

Json shape(const Type& type, const Json& value) {
    // Null passes through; nested records are serialized again and lists and maps are shaped item
    // by item.
    if (value.is_null()) return value;
    switch (type.kind()) {
        case Type::Kind::record:
            return value.is_object() ? type.record_type()->serialize(value) : value;
        case Type::Kind::number:
            // Numbers are sent with a fraction (0 as 0.0), as clients of a float field expect.
            return value.is_number_integer() ? Json(value.get<double>()) : value;
        case Type::Kind::array:
            if (value.is_array() && type.items() != nullptr) {
                Json out = Json::array();
                for (const auto& item : value) out.push_back(shape(*type.items(), item));
                return out;
            }
            return value;
        case Type::Kind::map:
            if (value.is_object() && type.items() != nullptr) {
                Json out = Json::object();
                for (const auto& [key, item] : value.items()) out[key] = shape(*type.items(), item);
                return out;
            }
            return value;
        default:
            return value;
    }
}

}  // namespace

Json Record::serialize(const Json& value) const {
    Json out = Json::object();
    // A missing required field is sent as null, a missing optional field as its shaped default,
    // and a missing MayBeAbsent field not at all; keys that no field names are dropped.
    for (const auto& f : fields()) {
        const Json* present = nullptr;
        if (value.is_object()) {
            auto it = value.find(f.name);
            if (it != value.end()) present = &*it;
        }
        if (present != nullptr) {
            out[f.name] = shape(f.type, *present);
        } else if (!f.may_be_absent) {
            out[f.name] = f.required ? Json(nullptr) : shape(f.type, f.default_value);
        }
    }
    return out;
}

std::string field_title(const std::string& name) {
    std::string title;
    bool start = true;
    // Underscores become spaces and each word's first letter is capitalized: "max_items" gives
    // "Max Items".
    for (char c : name) {
        if (c == '_') {
            title += ' ';
            start = true;
        } else {
            title += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            start = false;
        }
    }
    return title;
}

Json type_schema(const Type& type, std::vector<const Record*>& referenced) {
    Json schema = Json::object();
    // `any` yields an empty schema; a record becomes a $ref and is appended to `referenced` once,
    // found by a linear scan; a nullable type is wrapped in anyOf with null.
    switch (type.kind()) {
        case Type::Kind::any:
            break;
        case Type::Kind::boolean:
            schema["type"] = "boolean";
            break;
        case Type::Kind::integer:
            schema["type"] = "integer";
            break;
        case Type::Kind::number:
            schema["type"] = "number";
            break;
        case Type::Kind::string:
            schema["type"] = "string";
            if (!type.allowed_values().empty()) schema["enum"] = type.allowed_values();
            if (!type.format().empty()) schema["format"] = type.format();
            break;
        case Type::Kind::array:
            schema["type"] = "array";
            schema["items"] = type_schema(*type.items(), referenced);
            break;
        case Type::Kind::map:
            schema["type"] = "object";
            schema["additionalProperties"] = type_schema(*type.items(), referenced);
            break;
        case Type::Kind::record: {
            const Record* rec = type.record_type();
            bool known = false;
            for (const Record* r : referenced) known = known || r == rec;
            if (!known) referenced.push_back(rec);
            schema["$ref"] = "#/components/schemas/" + rec->name();
            break;
        }
    }
    if (type.nullable() && type.kind() != Type::Kind::any) {
        return Json{{"anyOf", Json::array({schema, Json{{"type", "null"}}})}};
    }
    return schema;
}

Json field_schema(const Field& field, std::vector<const Record*>& referenced, bool with_description) {
    Json schema = type_schema(field.type, referenced);
    schema["title"] = field_title(field.name);
    if (with_description && !field.description.empty()) schema["description"] = field.description;
    // A default is described only for an optional field that is filled in when absent, matching
    // validation and serialization.
    if (!field.required && !field.may_be_absent) schema["default"] = field.default_value;
    if (field.min_length) schema["minLength"] = *field.min_length;
    if (field.max_length) schema["maxLength"] = *field.max_length;
    if (field.min_items) schema["minItems"] = *field.min_items;
    if (field.minimum) schema["minimum"] = *field.minimum;
    if (field.maximum) schema["maximum"] = *field.maximum;
    return schema;
}

Json Record::schema(std::vector<const Record*>& referenced) const {
    Json properties = Json::object();
    Json required = Json::array();
    // Properties follow the order of fields(); the required list is omitted when no field is
    // required.
    for (const auto& f : fields()) {
        if (f.required) required.push_back(f.name);
        properties[f.name] = field_schema(f, referenced, true);
    }
    Json schema = Json::object();
    schema["properties"] = std::move(properties);
    schema["type"] = "object";
    if (!required.empty()) schema["required"] = std::move(required);
    schema["title"] = name_;
    if (!description_.empty()) schema["description"] = description_;
    return schema;
}

}  // namespace tc::http
