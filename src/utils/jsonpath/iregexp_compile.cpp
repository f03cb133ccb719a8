// I-Regexp pattern text -> syntax tree -> automaton program.
#include <limits>
#include <optional>
#include <string>

#include "utils/jsonpath/iregexp.hpp"
#include "utils/jsonpath/utf8.hpp"

namespace tc::jsonpath::iregexp {
namespace {

using unicode::Category;
using unicode::CategorySet;

struct Invalid {};  // thrown inside this file only; compile() turns it into null

// Marks a repeat with no upper bound (*, + and {n,}). No finite bound reaches this value, because
// quantity() rejects any count above MAX_PROGRAM_SIZE.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// Syntax tree node. The kind says which fields matter: character for a literal, class_index for a
// class in the parser's list, min and max plus a single child for repeat, and children for concat
// and alternation.
struct Tree {
    enum class Kind : std::uint8_t { empty, character, char_class, any, begin, end, concat, alternation, repeat };
    Kind kind = Kind::empty;
    char32_t character = 0;
    std::uint32_t class_index = 0;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::vector<Tree> children;
};

// Sets one bit for each category from first to last inclusive, so the Category values of a group
// must be consecutive, in the order of the names table below. For example, Nd..No yields the bits
// of Nd, Nl and No.
CategorySet group(Category first, Category last) {
    CategorySet set = 0;
    for (auto c = static_cast<unsigned>(first); c <= static_cast<unsigned>(last); ++c) {
        set |= CategorySet{1} << c;
    }
    return set;
}

// The category names I-Regexp allows: a group letter, or a letter and a sub-letter.
std::optional<CategorySet> category_set(std::u32string_view name) {
    // One row per major category: its letter, the first and last category of its group, and the
    // sub-letters allowed after it.
    struct Entry {
        char32_t letter;
        Category first, last;
        std::u32string_view subs;
    };
    static const Entry entries[] = {
        {U'L', Category::Lu, Category::Lo, U"lmotu"}, {U'M', Category::Mn, Category::Me, U"cen"},
        {U'N', Category::Nd, Category::No, U"dlo"},   {U'P', Category::Pc, Category::Po, U"cdefios"},
        {U'Z', Category::Zs, Category::Zp, U"lps"},   {U'S', Category::Sm, Category::So, U"ckmo"},
        {U'C', Category::Cc, Category::Cn, U"cfno"},
    };
    // Only one- or two-letter names are accepted; anything else makes category_item throw Invalid.
    if (name.empty() || name.size() > 2) return std::nullopt;
    for (const Entry& entry : entries) {
        if (entry.letter != name[0]) continue;
        const CategorySet whole = group(entry.first, entry.last);
        if (name.size() == 1) return whole;
        // A sub-letter not listed for the group, as in 'Lx', is rejected here.
        if (entry.subs.find(name[1]) == std::u32string_view::npos) return std::nullopt;
        // The sub-letter is the second letter of the category's two-letter name.
        static const char* const names[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                            "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                            "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
        // Bit c stands for names[c]. The scan picks the bit inside this group whose name has a
        // matching second letter, so 'Nl' yields bit 9.
        for (unsigned c = 0; c < std::size(names); ++c) {
            if ((whole & (CategorySet{1} << c)) && static_cast<char32_t>(names[c][1]) == name[1]) {
                return CategorySet{1} << c;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Recursive-descent parser over decoded code points. Any syntax error throws Invalid. Each
// character class is appended to the caller's classes vector, and the tree refers to it by index.
class PatternParser {
public:
    PatternParser(std::u32string text, std::vector<CharClass>& classes)
        : text_(std::move(text)), classes_(classes) {}

    Tree parse() {
        Tree tree = alternation(0);
        if (pos_ != text_.size()) throw Invalid{};  // a stray ')'
        return tree;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Returns 0 past the end. Callers can then compare against syntax characters without calling
    // at_end first.
    char32_t peek() const { return at_end() ? 0 : text_[pos_]; }
    // Throws instead of reading past the end, so truncated input such as 'a{' or a trailing
    // backslash fails.
    char32_t take() {
        if (at_end()) throw Invalid{};
        return text_[pos_++];
    }
    void expect(char32_t c) {
        if (take() != c) throw Invalid{};
    }

    // A single branch is returned unwrapped. With '|', every branch becomes a child; an empty
    // branch, as in 'a|', is an empty concat that matches the empty string.
    Tree alternation(int depth) {
        Tree first = branch(depth);
        if (peek() != U'|') return first;
        Tree alt;
        alt.kind = Tree::Kind::alternation;
        alt.children.push_back(std::move(first));
        while (!at_end() && peek() == U'|') {
            ++pos_;
            alt.children.push_back(branch(depth));
        }
        return alt;
    }

    // Collects pieces until '|', ')' or the end. With no pieces the result is an empty concat, for
    // which emit produces no instructions.
    Tree branch(int depth) {
        Tree concat;
        concat.kind = Tree::Kind::concat;
        while (!at_end() && peek() != U'|' && peek() != U')') {
            concat.children.push_back(piece(depth));
        }
        return concat;
    }

    // Applies at most one quantifier. A second one, as in 'a**', reaches atom() as a syntax
    // character and is rejected there.
    Tree piece(int depth) {
        Tree item = atom(depth);
        std::uint32_t min = 0;
        std::uint32_t max = 0;
        switch (peek()) {
            case U'*': ++pos_, min = 0, max = kUnbounded; break;
            case U'+': ++pos_, min = 1, max = kUnbounded; break;
            case U'?': ++pos_, min = 0, max = 1; break;
            case U'{':
                ++pos_;
                // '{n}' sets both bounds to n. '{n,}' leaves max unbounded, and '{n,m}' reads m.
                min = max = quantity();
                if (peek() == U',') {
                    ++pos_;
                    max = peek() == U'}' ? kUnbounded : quantity();
                }
                expect(U'}');
                // For example, 'a{3,2}' is invalid.
                if (max < min) throw Invalid{};
                break;
            default: return item;
        }
        Tree repeat;
        repeat.kind = Tree::Kind::repeat;
        repeat.min = min;
        repeat.max = max;
        repeat.children.push_back(std::move(item));
        return repeat;
    }

    // Requires at least one digit. Checking after each digit keeps the 64-bit accumulator far from
    // overflow.
    std::uint32_t quantity() {
        if (at_end() || peek() < U'0' || peek() > U'9') throw Invalid{};
        std::uint64_t value = 0;
        while (!at_end() && peek() >= U'0' && peek() <= U'9') {
            value = value * 10 + (take() - U'0');
            // Anything this large exceeds the program size anyway.
            if (value > MAX_PROGRAM_SIZE) throw Invalid{};
        }
        return static_cast<std::uint32_t>(value);
    }

    Tree atom(int depth) {
        Tree tree;
        const char32_t c = take();
        switch (c) {
            case U'(':
                // Depth counts the groups already open. The 64th nested '(' is still accepted; the
                // 65th throws, which bounds the recursion.
                if (depth + 1 > MAX_GROUP_DEPTH) throw Invalid{};
                tree = alternation(depth + 1);
                expect(U')');
                return tree;
            case U'.': tree.kind = Tree::Kind::any; return tree;
            case U'^': tree.kind = Tree::Kind::begin; return tree;
            case U'$': tree.kind = Tree::Kind::end; return tree;
            case U'[': return class_tree(bracket_class());
            case U'\\': {
                // \p and \P become a class with one item; every other escape is a single
                // character.
                if (peek() == U'p' || peek() == U'P') {
                    CharClass cls;
                    category_item(cls);
                    return class_tree(std::move(cls));
                }
                tree.kind = Tree::Kind::character;
                tree.character = single_char_escape();
                return tree;
            }
            // Syntax characters that cannot start an atom: a quantifier here has nothing to
            // repeat, and a closing bracket has nothing to close.
            case U')': case U'*': case U'+': case U'?': case U']': case U'{': case U'|': case U'}':
                throw Invalid{};
            default:
                tree.kind = Tree::Kind::character;
                tree.character = c;
                return tree;
        }
    }

    // Stores the class in the shared list. The index recorded here is what the char_class
    // instruction later carries.
    Tree class_tree(CharClass cls) {
        Tree tree;
        tree.kind = Tree::Kind::char_class;
        tree.class_index = static_cast<std::uint32_t>(classes_.size());
        classes_.push_back(std::move(cls));
        return tree;
    }

    // After a backslash: one of ()*+-.?[\]^{|} or n, r, t.
    char32_t single_char_escape() {
        const char32_t c = take();
        switch (c) {
            case U'n': return U'\n';
            case U'r': return U'\r';
            case U't': return U'\t';
            case U'(': case U')': case U'*': case U'+': case U'-': case U'.': case U'?':
            case U'[': case U'\\': case U']': case U'^': case U'{': case U'|': case U'}':
                return c;
            default: throw Invalid{};
        }
    }

    // After a backslash, at 'p' or 'P': {Name}.
    void category_item(CharClass& cls) {
        // \P items are kept apart, one per item, because a code point matches \P{X} when it is
        // outside X. Several complements cannot be OR-ed into one set the way \p items are.
        const bool complement = take() == U'P';
        expect(U'{');
        const std::size_t start = pos_;
        while (!at_end() && peek() != U'}') ++pos_;
        const auto set = category_set(std::u32string_view(text_).substr(start, pos_ - start));
        if (!set) throw Invalid{};
        expect(U'}');
        if (complement) {
            cls.complements.push_back(*set);
        } else {
            cls.categories |= *set;
        }
    }

    // One class character: anything but - [ \ ], or a single-character escape.
    char32_t class_char() {
        const char32_t c = take();
        if (c == U'\\') {
            // Inside a class, \p or \P is allowed only as a whole item; class_item detects that
            // case before calling here.
            if (peek() == U'p' || peek() == U'P') throw Invalid{};
            return single_char_escape();
        }
        if (c == U'-' || c == U'[' || c == U']') throw Invalid{};
        return c;
    }

    // A class character, a range, or a category escape.
    void class_item(CharClass& cls) {
        // Looks two characters ahead, so a category escape is taken as an item before class_char
        // would reject it.
        if (peek() == U'\\' && pos_ + 1 < text_.size() && (text_[pos_ + 1] == U'p' || text_[pos_ + 1] == U'P')) {
            ++pos_;
            category_item(cls);
            return;
        }
        const char32_t first = class_char();
        char32_t last = first;
        // A '-' right before ']' is a literal, handled by the caller.
        if (peek() == U'-' && pos_ + 1 < text_.size() && text_[pos_ + 1] != U']') {
            ++pos_;
            last = class_char();
            // For example, '[z-a]' is invalid.
            if (last < first) throw Invalid{};
        }
        cls.ranges.emplace_back(first, last);
    }

    // After '[': [^] then a '-' or an item, more items, an optional final '-', and ']'.
    CharClass bracket_class() {
        // A '-' is literal only right after '[' or '[^', or as the last character before ']'. A
        // '-' anywhere else, as in '[a-b-c]', throws. At least one item is required, so '[]'
        // reaches class_char with ']' and fails.
        CharClass cls;
        if (peek() == U'^') {
            ++pos_;
            cls.negated = true;
        }
        if (peek() == U'-') {
            ++pos_;
            cls.ranges.emplace_back(U'-', U'-');
        } else {
            class_item(cls);
        }
        // At the end of the text peek() returns 0, so an unclosed class falls into class_item and
        // its take() throws.
        while (peek() != U']') {
            if (peek() == U'-') {
                ++pos_;
                cls.ranges.emplace_back(U'-', U'-');
                if (peek() != U']') throw Invalid{};
                break;
            }
            class_item(cls);
        }
        expect(U']');
        return cls;
    }

    std::u32string text_;
    std::size_t pos_ = 0;
    std::vector<CharClass>& classes_;
};

// Turns the tree into a flat program that ends in exactly one match instruction. Regex::run relies
// on match being the last instruction.
class Compiler {
public:
    std::vector<Instruction> compile(const Tree& tree) {
        emit(tree);
        add({Op::match});
        return std::move(program_);
    }

private:
    std::uint32_t here() const { return static_cast<std::uint32_t>(program_.size()); }

    // Every instruction goes through this size check. A pattern like '(a{1000}){1000}' therefore
    // fails partway through emission instead of building a million instructions. Returns the index
    // of the new instruction.
    std::uint32_t add(Instruction instruction) {
        if (program_.size() >= MAX_PROGRAM_SIZE) throw Invalid{};
        program_.push_back(instruction);
        return here() - 1;
    }

    // Recursion follows the tree, whose depth the group limit bounds.
    void emit(const Tree& tree) {
        switch (tree.kind) {
            case Tree::Kind::empty: return;
            // x holds the code point's numeric value.
            case Tree::Kind::character: add({Op::character, static_cast<std::uint32_t>(tree.character)}); return;
            case Tree::Kind::char_class: add({Op::char_class, tree.class_index}); return;
            case Tree::Kind::any: add({Op::any}); return;
            case Tree::Kind::begin: add({Op::assert_begin}); return;
            case Tree::Kind::end: add({Op::assert_end}); return;
            case Tree::Kind::concat:
                for (const Tree& child : tree.children) emit(child);
                return;
            // For A|B|C the code is: split(A, next), A, jump end, split(B, next), B, jump end, C.
            // Each split's y points past its jump to the next branch, and every jump is patched to
            // the end once the end is known.
            case Tree::Kind::alternation: {
                std::vector<std::uint32_t> exits;
                for (std::size_t i = 0; i < tree.children.size(); ++i) {
                    if (i + 1 == tree.children.size()) {
                        emit(tree.children[i]);
                        break;
                    }
                    const std::uint32_t split = add({Op::split});
                    program_[split].x = here();
                    emit(tree.children[i]);
                    exits.push_back(add({Op::jump}));
                    program_[split].y = here();
                }
                for (std::uint32_t exit : exits) program_[exit].x = here();
                return;
            }
            case Tree::Kind::repeat: {
                const Tree& child = tree.children.front();
                // The required copies come first, one copy of the child per count.
                for (std::uint32_t i = 0; i < tree.min; ++i) {
                    const std::uint32_t before = here();
                    emit(child);
                    if (here() == before) break;  // an empty child repeated is still empty
                }
                // The unbounded tail is a loop: split(body, exit), body, jump back to the split.
                // So 'a+' compiles to 'a' followed by that loop.
                if (tree.max == kUnbounded) {
                    const std::uint32_t split = add({Op::split});
                    program_[split].x = here();
                    emit(child);
                    add({Op::jump, split});
                    program_[split].y = here();
                    return;
                }
                std::vector<std::uint32_t> splits;
                // Each optional copy sits behind a split whose y is patched to the very end, so
                // skipping one copy skips all later ones. 'a{2,4}' compiles to a a split a split
                // a.
                for (std::uint32_t i = tree.min; i < tree.max; ++i) {
                    const std::uint32_t split = add({Op::split});
                    program_[split].x = here();
                    splits.push_back(split);
                    emit(child);
                }
                for (std::uint32_t split : splits) program_[split].y = here();
                return;
            }
        }
    }

    std::vector<Instruction> program_;
};

}  // namespace

// Decodes the UTF-8 into code points first, so the parser and the classes work on whole
// characters. Invalid UTF-8 yields null, like any invalid pattern.
std::shared_ptr<const Regex> Regex::compile(std::string_view pattern) {
    std::u32string text;
    text.reserve(pattern.size());
    for (std::size_t pos = 0; pos < pattern.size();) {
        const char32_t cp = utf8::decode(pattern, pos);
        if (cp == utf8::kInvalid) return nullptr;
        text.push_back(cp);
    }
    try {
        std::vector<CharClass> classes;
        PatternParser parser(std::move(text), classes);
        const Tree tree = parser.parse();
        // The tree is fully parsed before compiling, so classes already holds every class index
        // the program refers to.
        std::vector<Instruction> program = Compiler().compile(tree);
        return std::make_shared<const Regex>(std::move(program), std::move(classes));
    } catch (const Invalid&) {
        return nullptr;
    }
}

}  // namespace tc::jsonpath::iregexp
