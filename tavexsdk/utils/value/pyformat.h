// printf-style patterns for one number, applied the way Python's `pattern % number` applies them.
// Patterns often come from the caller (a field's display format), so they never reach a printf
// function: the pattern is parsed here, and the number is written without the C locale, always
// with a point as the decimal separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/value/value.h"

namespace tavex {

// A pattern holding exactly one conversion, "%[flags][width][.precision][h|l|L]type" with the
// flags "-+ #0" and the types d i u o x X e E f F g G s r a, among literal text in which "%%"
// stands for one "%". Parsing fails as Python's formatting of one number fails: "%", "%5" ->
// ValueError("incomplete format"); "%n", "%c", "%q" -> ValueError("unsupported format character
// 'n' (0x6e) at index 1"); no conversion -> TypeError("not all arguments converted during string
// formatting"); two conversions or a "*" -> TypeError("not enough arguments for format string").
class NumberFormat {
public:
    explicit NumberFormat(std::string_view pattern);

    // The pattern applied to a bool, int or float Value (other kinds: TypeError, as in Python).
    // d/i/u truncate a float toward zero (NaN: ValueError, infinity: OverflowError); o/x/X take
    // integers only; e/f/g take any number; s/r/a write Python's str() of it.
    std::string format(const Value& number) const;
    std::string operator()(const Value& number) const { return format(number); }

    const std::string& pattern() const { return pattern_; }
    // The conversion's type letter ('d', 'f', ...).
    char type() const { return spec_.type; }

private:
    struct Spec {
        bool left = false, plus = false, space = false, alternate = false, zero = false;
        int width = 0;
        int precision = -1;  // -1: none given
        char type = 0;
    };
    std::string pattern_;
    std::string before_, after_;  // literal text around the conversion, "%%" already resolved
    Spec spec_;

    std::string convert(const Value& number) const;
};

// NumberFormat(pattern).format(number), for a pattern used once.
std::string format_number(std::string_view pattern, const Value& number);

}  // namespace tavex
