// Small text helpers shared by the utilities: UTF-8 code points and the plain form of float32
// numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavex::detail {

// Reads the code point at `pos` and moves `pos` past it. Returns false (and moves one byte) for a
// byte that does not start a well-formed UTF-8 sequence: overlong forms, surrogates and values
// above U+10FFFF are malformed.
bool utf8_next(std::string_view text, std::size_t& pos, char32_t& code_point);
bool utf8_valid(std::string_view text);

// The shortest text that reads back as the same float32, laid out like py_float_repr: "0.1" for
// 0.1f (not the digits of its double widening), "1.0", "1e-05", "inf", "nan".
std::string float32_repr(float value);

}  // namespace tavex::detail
