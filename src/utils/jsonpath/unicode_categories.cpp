// The general category of a code point, looked up in the generated table of runs.
#include "utils/jsonpath/unicode_categories.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tc::jsonpath::unicode {
namespace {

struct Run {
    std::uint32_t first;
    Category category;
};

#include "utils/jsonpath/unicode_category_runs.inc"

}  // namespace

const char* unicode_version() { return kUnicodeVersion; }

Category category_of(char32_t cp) {
    if (cp > 0x10FFFF) return Category::Cn;
    auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), static_cast<std::uint32_t>(cp),
                               [](std::uint32_t value, const Run& run) { return value < run.first; });
    return std::prev(it)->category;
}

}  // namespace tc::jsonpath::unicode
