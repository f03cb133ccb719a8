// Runs a compiled pattern over an input by advancing the set of live states one character
// at a time (no backtracking, no recursion).
#include <algorithm>

#include "utils/jsonpath/iregexp.hpp"
#include "utils/jsonpath/utf8.hpp"

namespace tc::jsonpath::iregexp {
namespace {

// A set of program positions with O(1) insert, lookup and clear.
class StateSet {
public:
    // Sparse set. sparse_ may hold stale slots, so contains checks that the slot lies in the live
    // prefix and points back to pc; clear only resets the size. Capacity is the program size, and
    // callers check contains before each insert.
    explicit StateSet(std::size_t capacity) : dense_(capacity), sparse_(capacity) {}
    bool contains(std::uint32_t pc) const {
        const std::uint32_t slot = sparse_[pc];
        return slot < size_ && dense_[slot] == pc;
    }
    void insert(std::uint32_t pc) {
        sparse_[pc] = static_cast<std::uint32_t>(size_);
        dense_[size_++] = pc;
    }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    std::uint32_t operator[](std::size_t i) const { return dense_[i]; }

private:
    std::vector<std::uint32_t> dense_;
    std::vector<std::uint32_t> sparse_;
    std::size_t size_ = 0;
};

}  // namespace

// A code point is in the class when it lies in a range, its category is in the merged \p set, or
// its category falls outside one of the \P sets. Comparing with negated then inverts the result
// for [^...]. The category lookup is skipped when the class has no category items.
bool CharClass::contains(char32_t cp) const {
    bool found = std::any_of(ranges.begin(), ranges.end(),
                             [cp](const auto& range) { return range.first <= cp && cp <= range.second; });
    if (!found && (categories != 0 || !complements.empty())) {
        const unicode::CategorySet mine = unicode::bit(unicode::category_of(cp));
        found = (categories & mine) != 0 ||
                std::any_of(complements.begin(), complements.end(),
                            [mine](unicode::CategorySet set) { return (set & mine) == 0; });
    }
    return found != negated;
}

Regex::Outcome Regex::run(std::string_view input, bool whole, std::uint64_t& budget) const {
    const std::size_t size = program_.size();
    StateSet current(size);
    StateSet next(size);
    std::vector<std::uint32_t> pending;
    // Compiler::compile ends every program with match, so the match state is the last index.
    const auto match_pc = static_cast<std::uint32_t>(size - 1);

    // Adds `pc` and every state reachable from it without consuming a character.
    const auto add = [&](StateSet& set, std::uint32_t start, std::size_t position) {
        // Closure over jumps, splits and anchors, built with an explicit stack instead of
        // recursion. The contains check ends loops such as the jump back in '()*'.
        pending.push_back(start);
        while (!pending.empty()) {
            const std::uint32_t pc = pending.back();
            pending.pop_back();
            if (set.contains(pc)) continue;
            set.insert(pc);
            const Instruction& instruction = program_[pc];
            switch (instruction.op) {
                case Op::jump: pending.push_back(instruction.x); break;
                case Op::split:
                    pending.push_back(instruction.y);
                    pending.push_back(instruction.x);
                    break;
                case Op::assert_begin:
                    // An anchor passes only at position 0, or at the end of the input for '$';
                    // otherwise that state adds no successor.
                    if (position == 0) pending.push_back(pc + 1);
                    break;
                case Op::assert_end:
                    if (position == input.size()) pending.push_back(pc + 1);
                    break;
                default: break;
            }
        }
    };

    std::size_t position = 0;
    add(current, 0, 0);
    while (true) {
        // For search, any live match state ends the run at once. For a whole match it counts only
        // at the end of the input.
        if (current.contains(match_pc) && (!whole || position == input.size())) return Outcome::match;
        if (position == input.size()) return Outcome::no_match;
        // With no live states a whole match cannot recover. A search keeps going, since it adds a
        // fresh start after every character.
        if (whole && current.size() == 0) return Outcome::no_match;

        // The cost is the live-state count plus one, so even an empty set consumes budget. For
        // example, 3 live states cost 4 units per character.
        const std::uint64_t cost = current.size() + 1;
        if (budget < cost) return Outcome::over_budget;
        budget -= cost;

        // decode moves position past one character, so the closures below are taken at the
        // position after it.
        const char32_t cp = utf8::decode(input, position);
        next.clear();
        for (std::size_t i = 0; i < current.size(); ++i) {
            const std::uint32_t pc = current[i];
            const Instruction& instruction = program_[pc];
            bool accepted = false;
            switch (instruction.op) {
                case Op::character: accepted = cp == instruction.x; break;
                case Op::char_class: accepted = classes_[instruction.x].contains(cp); break;
                case Op::any: accepted = cp != U'\n' && cp != U'\r'; break;
                default: break;
            }
            // Successors are closed at the new position, which lets a '$' right after the last
            // character succeed.
            if (accepted) add(next, pc + 1, position);
        }
        if (!whole) add(next, 0, position);  // a match may start at any character
        std::swap(current, next);
    }
}

}  // namespace tc::jsonpath::iregexp
