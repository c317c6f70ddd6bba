// UTF-8 checking, decoding and encoding: the command line and the bridge's environment
// variable must be strict UTF-8, the logger's escapes and the value model's debug text read
// possibly broken UTF-8 and show each invalid sequence as one U+FFFD, and the JSON reader and
// the debug text write the characters of escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva::utf8 {

// What `decode` returns for an invalid sequence; no Unicode scalar value has it.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point that starts at text[i] (i < text.size()) and advances i past it.
// Overlong forms, encoded surrogates and values above U+10FFFF are invalid. An invalid
// sequence yields kInvalid and is consumed up to its longest valid prefix, at least one
// byte (Unicode's "maximal subpart" practice): "\xE2\x82" at the end of a text is one
// invalid sequence, "\xC0\xAF" two. Nothing at or past text.size() is read.
char32_t decode(std::string_view text, std::size_t& i) noexcept;

// Strict UTF-8: every sequence decodes as above, none is cut off at the end.
bool is_valid(std::string_view text) noexcept;

// Appends the encoding of `c`, a Unicode scalar value, to `out`.
void append(std::string& out, char32_t c);

}  // namespace korva::utf8
