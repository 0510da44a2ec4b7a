// Strict UTF-8 (no surrogates, no overlong forms, nothing beyond U+10FFFF), as Python decodes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavex::utf8 {

// Reads the code point starting at `pos` and moves `pos` past it. Returns false, leaving `pos`
// unchanged, when the bytes there are not well-formed UTF-8.
bool next(std::string_view text, std::size_t& pos, char32_t& cp);
// The offset of the first ill-formed byte, or npos when the whole text is well-formed.
std::size_t find_invalid(std::string_view text);
void append(std::string& out, char32_t cp);
// Decodes the whole text; ill-formed input throws UnicodeError naming the byte offset.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);

}  // namespace tavex::utf8
