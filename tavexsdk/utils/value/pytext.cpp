/*
 * Parses numbers from text the way Python's float() and int() accept them: surrounding ASCII
 * whitespace trimmed, an optional sign, then a grammar checked by hand before any conversion.
 * parse_py_float returns nullopt for rejected text and maps exponents beyond double's range to
 * infinity or zero, while parse_py_int throws Python's ValueError or OverflowError, quoting at
 * most 200 characters of the input.
 */
#include "utils/value/pytext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "utils/errors.h"

namespace tavex {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        // Only a is lowered, so callers pass b in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// The decimal order of magnitude of checked decimal text (digits, point, exponent) with at least
// one non-zero digit: 0 for 1.5, -3 for 0.002, 5 for 1e5. Only its sign matters to the caller.
long decimal_order(std::string_view s) {
    long exp = 0;
    auto epos = s.find_first_of("eE");
    if (epos != std::string_view::npos) {
        std::string_view e = s.substr(epos + 1);
        const bool neg = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
        // Capping at 1,000,000 keeps long exponent text from overflowing exp; only the sign of the
        // result is used.
        for (char c : e) exp = std::min(exp * 10 + (c - '0'), 1000000L);
        if (neg) exp = -exp;
        s = s.substr(0, epos);
    }
    const auto point = std::min(s.find('.'), s.size());
    const auto first = s.find_first_not_of("0.");
    if (first < point) return static_cast<long>(point - first) - 1 + exp;
    // "123.4": first 0, point 3, giving 2; "0.002": first 4, point 1, giving -3.
    return -static_cast<long>(first - point) + exp;
}

}  // namespace

std::optional<double> parse_py_float(std::string_view text) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // copysign keeps the sign on NaN, so "-nan" yields a negative NaN.
    if (iequals(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    // digits [. digits] | . digits, then [eE] [sign] digits
    std::size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    // At least one mantissa digit is needed, so "." and "e5" are rejected.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    double value = 0.0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports both overflow and underflow as out of range; the order's sign picks
        // between them: "1e400" gives infinity, "1e-400" gives 0.0.
        value = decimal_order(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    // The sign is applied last, so "-0" gives -0.0.
    return sign * value;
}

std::string quoted_start(std::string_view text) {
    constexpr std::size_t kShown = 200;
    return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

int64_t parse_py_int(std::string_view text, int base) {
    const auto invalid = [&]() {
        return ValueError("invalid literal for int() with base " + std::to_string(base) + ": '" +
                          quoted_start(text) + "'");
    };
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A "0b", "0o" or "0x" prefix is dropped only when it matches the base and digits follow it.
    if (s.size() > 2 && s[0] == '0') {
        const char p = static_cast<char>(s[1] | 0x20);
        if ((base == 2 && p == 'b') || (base == 8 && p == 'o') || (base == 16 && p == 'x'))
            s.remove_prefix(2);
    }
    if (s.empty()) throw invalid();
    uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            d = (c | 0x20) - 'a' + 10;
        } else {
            throw invalid();
        }
        if (d >= base) throw invalid();
        // Overflow is flagged before the multiply-add wraps, and the loop keeps going, so an
        // invalid later character still throws ValueError first.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                            static_cast<uint64_t>(base))
            overflow = true;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // The negative limit is 2^63, so "-9223372036854775808" yields INT64_MIN through the unsigned
    // negation.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit)
        throw OverflowError("integer beyond 64 bits: '" + quoted_start(text) + "'");
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace tavex
