// The extraction of a JSON value from a command's output. Checks, besides "no crash":
// a result is null, an object or an array; an object result is the span from the first
// "{" to the last "}", an array result the span from the first "[" to the last "]".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/command_runner.hpp"

namespace {

tc::Json span(std::string_view output, char open, char close) {
    const auto first = output.find(open);
    const auto last = output.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return nullptr;
    try {
        return tc::json_io::parse(output.substr(first, last - first + 1));
    } catch (const tc::json_io::JsonParseError&) {
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const tc::Json result = tc::extract_json_from_output(output);
    if (result.is_null()) return 0;
    if (result.is_object()) {
        if (result != span(output, '{', '}')) std::abort();
    } else if (result.is_array()) {
        if (!span(output, '{', '}').is_null()) std::abort();
        if (result != span(output, '[', ']')) std::abort();
    } else {
        std::abort();
    }
    return 0;
}
