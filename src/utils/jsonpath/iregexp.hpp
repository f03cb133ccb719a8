#pragma once
// Interoperable regular expressions (I-Regexp) for the match and search functions.
//
// Patterns compile to a small automaton that is run by keeping the set of live states
// (no backtracking): time is linear in the input and no input can overflow the stack.
// Beyond the I-Regexp grammar, '^' and '$' outside a character class anchor at the start
// and end of the input, as the usual translation to ECMAScript regular expressions does.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/jsonpath/unicode_categories.hpp"

namespace tc::jsonpath::iregexp {

// Patterns whose automaton would be larger than this are treated as invalid
// (a{1000}{1000} and the like).
inline constexpr std::size_t MAX_PROGRAM_SIZE = 20'000;
// Group nesting bound; the pattern parser is recursive.
inline constexpr int MAX_GROUP_DEPTH = 64;

struct CharClass {
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    unicode::CategorySet categories = 0;                // \p{..} items, merged
    std::vector<unicode::CategorySet> complements;      // one per \P{..} item
    bool negated = false;                               // [^...]

    bool contains(char32_t cp) const;
};

enum class Op : std::uint8_t { character, char_class, any, split, jump, assert_begin, assert_end, match };

struct Instruction {
    Op op;
    std::uint32_t x = 0;  // character, class index, or jump target
    std::uint32_t y = 0;  // second target of split
};

class Regex {
public:
    enum class Outcome { no_match, match, over_budget };

    // Null when the pattern is not a valid I-Regexp (or too large).
    static std::shared_ptr<const Regex> compile(std::string_view pattern);

    // whole: the entire input must match (match()); otherwise any substring (search()).
    // Each character stepped costs the number of live states from `budget`; when it runs
    // out the outcome is over_budget.
    Outcome run(std::string_view input, bool whole, std::uint64_t& budget) const;

    Regex(std::vector<Instruction> program, std::vector<CharClass> classes)
        : program_(std::move(program)), classes_(std::move(classes)) {}

private:
    std::vector<Instruction> program_;
    std::vector<CharClass> classes_;
};

}  // namespace tc::jsonpath::iregexp
