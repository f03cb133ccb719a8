#pragma once
// Header values of the form `value; name=token; name="quoted \"text\""`, as used by
// Content-Type and Content-Disposition.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc::http {

struct ParameterizedValue {
    std::string value;  // the leading value ("multipart/form-data", "form-data"), as sent
    // Parameters in order; names lower-cased, values unquoted and unescaped.
    std::vector<std::pair<std::string, std::string>> parameters;

    // The first parameter of that (lower-case) name.
    const std::string* parameter(std::string_view name) const;
};

// Nothing when the text does not follow the form (an unclosed quote, a parameter
// without "=", an empty name).
std::optional<ParameterizedValue> parse_parameterized_value(std::string_view header_value);

// An extended parameter value (`UTF-8''%E2%82%AC.txt`; ISO-8859-1 is converted to
// UTF-8). Nothing for another charset, bad percent-encoding or invalid UTF-8.
std::optional<std::string> decode_extended_value(std::string_view text);

}  // namespace tc::http
