// Number text read the way Python's float() and int() read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavex {

// float(text) without digit-group underscores: an optional sign, then decimal digits with an
// optional point and exponent, or inf / infinity / nan in any letter case; ASCII whitespace around
// it is allowed. Overflow gives an infinity and underflow zero, as in Python. nullopt otherwise.
std::optional<double> parse_py_float(std::string_view text);

// int(text, base) for base 2, 8, 10 or 16, the base's 0b / 0o / 0x prefix allowed, without
// digit-group underscores. Malformed text throws ValueError with Python's message; a value beyond
// 64 bits throws OverflowError (the kit's integers are int64).
int64_t parse_py_int(std::string_view text, int base = 10);

// Outside text as an error message quotes it: its first 200 characters and "..." when longer, so
// that a long one is not copied whole.
std::string quoted_start(std::string_view text);

}  // namespace tavex
