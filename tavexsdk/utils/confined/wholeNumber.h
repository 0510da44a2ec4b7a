// Whole numbers written in decimal digits, as settings, program arguments and the readers'
// requests give them. One parser for the kit and for the confined reader programs, which link no
// kit library: this header needs nothing but the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavex {

// The whole number that `text` starts with, and the text after its digits. Nothing when the text
// does not start with a digit or the number is larger than `most`. No sign, no blank, no base
// prefix: digits only.
struct WholeNumberPrefix {
    std::uint64_t value;
    std::string_view rest;
};
constexpr std::optional<WholeNumberPrefix> whole_number_prefix(std::string_view text,
                                                               std::uint64_t most = UINT64_MAX) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
        if (value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    return WholeNumberPrefix{value, text.substr(digits)};
}

// `text` as a whole number no larger than `most`: nothing for anything else (an empty text, a
// sign, a blank, any character after the digits).
constexpr std::optional<std::uint64_t> whole_number(std::string_view text,
                                                    std::uint64_t most = UINT64_MAX) {
    const auto number = whole_number_prefix(text, most);
    if (!number || !number->rest.empty()) return std::nullopt;
    return number->value;
}

}  // namespace tavex
