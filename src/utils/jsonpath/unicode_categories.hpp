#pragma once
// Unicode general categories, for the \p{..} classes of regular expressions.
#include <cstdint>

namespace tc::jsonpath::unicode {

// Order matters: the groups (L, M, N, P, S, Z, C) are contiguous, so a group is a bit range.
enum class Category : std::uint8_t {
    Lu, Ll, Lt, Lm, Lo,
    Mn, Mc, Me,
    Nd, Nl, No,
    Pc, Pd, Ps, Pe, Pi, Pf, Po,
    Sm, Sc, Sk, So,
    Zs, Zl, Zp,
    Cc, Cf, Cs, Co, Cn,
};

using CategorySet = std::uint32_t;  // one bit per Category

constexpr CategorySet bit(Category c) { return CategorySet{1} << static_cast<unsigned>(c); }

Category category_of(char32_t cp);
const char* unicode_version();

}  // namespace tc::jsonpath::unicode
