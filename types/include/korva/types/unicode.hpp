// Unicode character predicates used by the logger's \u{...} escape and by the value model's
// debug text. Tables are generated from the Unicode Character Database by
// types/tools/gen_unicode.py and checked in, so building needs no Unicode package.
#pragma once

namespace korva::unicode {

// False for general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020.
bool is_printable(char32_t c) noexcept;

// True for characters with the Grapheme_Extend property.
bool is_grapheme_extend(char32_t c) noexcept;

}  // namespace korva::unicode
