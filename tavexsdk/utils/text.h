// Small text helpers shared by the utilities: UTF-8 code points and Python's plain number forms.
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

// The shortest text that reads back as the same value, in Python's layout: "0.1", "1.0", "1e-05",
// "1e+16", "inf", "nan". The float overload is shortest for single precision.
std::string float_repr(double value);
std::string float_repr(float value);

}  // namespace tavex::detail
