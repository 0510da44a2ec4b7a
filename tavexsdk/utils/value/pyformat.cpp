/*
 * Parses a printf-style pattern once into the literal text before and after its single conversion
 * plus a Spec of flags, width, precision and type letter, then applies that Spec to a number on
 * each call. The constructor walks the pattern left to right, writing literal characters into
 * before_ until the conversion is found and into after_ from then on, and throws Python's errors
 * for a missing, repeated or malformed conversion. convert checks the Value's kind, builds a sign,
 * an optional base prefix and a digit body for the type letter, then pads the result to the width.
 * Float digits come from std::to_chars, with zeros appended beyond the exact decimal expansion.
 */
#include "utils/value/pyformat.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include "utils/errors.h"

namespace tavex {

namespace {

bool is_type_letter(char c) {
    return std::string_view("diuoxXeEfFgGsra").find(c) != std::string_view::npos;
}

// Python reports positions in code points; the pattern is UTF-8.
std::size_t code_point_index(std::string_view text, std::size_t byte_index) {
    // Counts the bytes before byte_index that are not UTF-8 continuation bytes (10xxxxxx): in
    // "é%q" the 'q' sits at byte 3 but is reported at index 2.
    std::size_t n = 0;
    for (std::size_t i = 0; i < byte_index && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// Reads digits from i and leaves i just past them; no digits yields 0. The INT_MAX check after
// each digit keeps n, at most INT_MAX * 10 + 9, far inside long long.
int read_count(std::string_view p, std::size_t& i, const char* what) {
    long long n = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
        n = n * 10 + (p[i] - '0');
        if (n > INT_MAX) throw ValueError(std::string(what) + " too big");
        ++i;
    }
    return static_cast<int>(n);
}

// The decimal digits of |i|, also for INT64_MIN.
std::string magnitude_digits(int64_t i) {
    // Negating in uint64_t avoids the overflow of -INT64_MIN: 0 - 2^63 wraps to 2^63, giving
    // "9223372036854775808".
    uint64_t m = i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    return std::to_string(m);
}

// The exact decimal expansion of a finite double ends within 1074 places after the point and
// within 767 significant digits: every digit beyond is a zero. Digits up to these bounds come
// from std::to_chars (exact, and independent of the C locale), the zeros beyond are appended,
// so any precision gives Python's digits.
constexpr int kExactFixed = 1100;
constexpr int kExactSignificant = 800;

std::string to_chars_text(double m, std::chars_format format, int precision) {
    // The requested digits plus room for the up to 309 integer digits of a large double in fixed
    // form, the point and an exponent; callers cap precision at the exact bounds, so the buffer
    // stays bounded.
    std::string out(static_cast<std::size_t>(precision) + 400, '\0');  // 309 digits, exponent
    const auto done = std::to_chars(out.data(), out.data() + out.size(), m, format, precision);
    out.resize(static_cast<std::size_t>(done.ptr - out.data()));
    return out;
}

// %f of a finite m >= 0.
std::string fixed_digits(double m, int precision, bool alternate) {
    // "%.1200f" of 0.5 asks to_chars for 1100 places and appends 100 zeros. With '#' and precision
    // 0 the point is kept: "%#.0f" of 3 gives "3.".
    const int exact = std::min(precision, kExactFixed);
    std::string body = to_chars_text(m, std::chars_format::fixed, exact);
    body.append(static_cast<std::size_t>(precision - exact), '0');
    if (alternate && precision == 0) body += '.';
    return body;
}

// %e of a finite m >= 0.
std::string scientific_digits(double m, int precision, bool alternate) {
    const int exact = std::min(precision, kExactSignificant);
    std::string body = to_chars_text(m, std::chars_format::scientific, exact);
    const std::size_t e = body.find('e');
    // The extra zeros go before the 'e' so they lengthen the mantissa, and '#' with precision 0
    // puts the point there too: "3e+00" becomes "3.e+00".
    body.insert(e, static_cast<std::size_t>(precision - exact), '0');
    if (alternate && precision == 0) body.insert(e, 1, '.');
    return body;
}

// %g of a finite m >= 0: the exponent of m rounded to the precision picks %f or %e; without '#'
// trailing zeros (and a bare point) are dropped, so the digits beyond the exact ones never matter.
std::string general_digits(double m, int precision, bool alternate) {
    // Precision 0 counts as 1 significant digit. Without '#' the zeros past 800 digits would be
    // stripped anyway, so p is capped; with '#' the full p is kept.
    int p = precision == 0 ? 1 : precision;
    if (!alternate) p = std::min(p, kExactSignificant);
    const std::string rounded =
        to_chars_text(m, std::chars_format::scientific, std::min(p - 1, kExactSignificant));
    // The exponent is taken after rounding to p digits: 9.9996 with p = 4 rounds to 1.000e+01, so
    // x = 1 and %f prints "10.00", stripped below to "10".
    const int x = std::stoi(rounded.substr(rounded.find('e') + 1));
    // Fixed notation with p - 1 - x places gives exactly p significant digits; outside -4 <= x < p
    // scientific with p - 1 places is used instead.
    std::string body = x >= -4 && x < p ? fixed_digits(m, p - 1 - x, alternate)
                                        : scientific_digits(m, p - 1, alternate);
    if (!alternate) {
        const std::size_t point = body.find('.');
        if (point != std::string::npos) {
            // find returns npos when there is no exponent, so min makes e the end of the string.
            const std::size_t e = std::min(body.find('e'), body.size());
            std::size_t end = e;
            while (end > point + 1 && body[end - 1] == '0') --end;
            // A point left with no digits after it goes too: "1.500000e+05" becomes "1.5e+05",
            // "10.00" becomes "10".
            if (end == point + 1) --end;
            body.erase(end, e - end);
        }
    }
    return body;
}

}  // namespace

NumberFormat::NumberFormat(std::string_view pattern) : pattern_(pattern) {
    bool found = false;
    std::string* out = &before_;
    const std::string_view p = pattern_;
    for (std::size_t i = 0; i < p.size();) {
        if (p[i] != '%') {
            *out += p[i++];
            continue;
        }
        ++i;
        // "%%" is a literal percent on either side of the conversion.
        if (i < p.size() && p[i] == '%') {
            *out += '%';
            ++i;
            continue;
        }
        Spec spec;
        for (; i < p.size(); ++i) {
            const char c = p[i];
            if (c == '-')
                spec.left = true;
            else if (c == '+')
                spec.plus = true;
            else if (c == ' ')
                spec.space = true;
            else if (c == '#')
                spec.alternate = true;
            else if (c == '0')
                spec.zero = true;
            else
                break;
        }
        // A '*' takes its width or precision from a second argument, which one number cannot give.
        if (i < p.size() && p[i] == '*') throw TypeError("not enough arguments for format string");
        // No width digits gives width 0, which never pads.
        spec.width = read_count(p, i, "width");
        if (i < p.size() && p[i] == '.') {
            ++i;
            if (i < p.size() && p[i] == '*')
                throw TypeError("not enough arguments for format string");
            // A point with no digits gives precision 0, as "%.f" does in Python.
            spec.precision = read_count(p, i, "precision");
        }
        while (i < p.size() && (p[i] == 'h' || p[i] == 'l' || p[i] == 'L')) ++i;  // ignored
        if (i >= p.size()) throw ValueError("incomplete format");
        const char c = p[i];
        if (!is_type_letter(c)) {
            throw ValueError(fmt::format("unsupported format character '{}' (0x{:x}) at index {}",
                                         c, static_cast<unsigned char>(c), code_point_index(p, i)));
        }
        // A second conversion would need a second argument.
        if (found) throw TypeError("not enough arguments for format string");
        spec.type = c;
        spec_ = spec;
        found = true;
        out = &after_;
        ++i;
    }
    // With no conversion the number is left unused.
    if (!found) throw TypeError("not all arguments converted during string formatting");
}

std::string NumberFormat::format(const Value& number) const {
    return before_ + convert(number) + after_;
}

std::string NumberFormat::convert(const Value& number) const {
    const Spec& s = spec_;
    const char t = s.type;
    if (!number.is_number()) {
        if (t == 's' || t == 'r' || t == 'a')
            throw TypeError("a number is required, not " + number.type_name());
        if (t == 'o' || t == 'x' || t == 'X')
            throw TypeError(
                fmt::format("%{} format: an integer is required, not {}", t, number.type_name()));
        if (t == 'd' || t == 'i' || t == 'u')
            throw TypeError(fmt::format("%{} format: a real number is required, not {}", t,
                                        number.type_name()));
        throw TypeError("must be real number, not " + number.type_name());
    }

    // Python's bound on an integer's precision, kept for every number.
    if (t != 's' && t != 'r' && t != 'a' && s.precision > INT_MAX - 3) {
        throw OverflowError("precision too large");
    }

    bool negative = false;
    // For s/r/a the sign flags and '0' are skipped; the width still pads with spaces.
    bool numeric = true;  // whether the '0' flag and the sign flags apply
    std::string prefix, body;
    switch (t) {
        case 'd':
        case 'i':
        case 'u': {
            if (number.is_float()) {
                const double d = number.as_float();
                if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
                if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
                // Truncation toward zero: -0.5 becomes -0.0, whole < 0 is false, and "%d" prints
                // "0" without a sign.
                const double whole = std::trunc(d);
                negative = whole < 0;
                // An integral double prints its exact digits, also beyond 64 bits.
                body = fmt::format("{:.0f}", std::fabs(whole));
            } else {
                const int64_t i = number.as_int();
                negative = i < 0;
                body = magnitude_digits(i);
            }
            // Precision pads the digits, not the sign: "%.5d" of -42 gives "-00042".
            if (s.precision > 0 && body.size() < static_cast<std::size_t>(s.precision))
                body.insert(0, static_cast<std::size_t>(s.precision) - body.size(), '0');
            break;
        }
        case 'o':
        case 'x':
        case 'X': {
            if (number.is_float())
                throw TypeError(fmt::format("%{} format: an integer is required, not float", t));
            const int64_t i = number.as_int();
            negative = i < 0;
            // Python writes the sign and the magnitude, not two's complement: "%#x" of -255 gives
            // "-0xff".
            const uint64_t m =
                negative ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
            body = t == 'o'   ? fmt::format("{:o}", m)
                   : t == 'x' ? fmt::format("{:x}", m)
                              : fmt::format("{:X}", m);
            if (s.precision > 0 && body.size() < static_cast<std::size_t>(s.precision))
                body.insert(0, static_cast<std::size_t>(s.precision) - body.size(), '0');
            if (s.alternate) prefix = t == 'o' ? "0o" : t == 'x' ? "0x" : "0X";
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            const double d = number.as_float();
            const bool upper = t == 'E' || t == 'F' || t == 'G';
            if (std::isnan(d)) {
                body = upper ? "NAN" : "nan";  // Python never writes a sign for a NaN
            } else {
                // signbit keeps the sign of -0.0 and -inf: "%f" of -0.0 gives "-0.000000".
                negative = std::signbit(d);
                if (std::isinf(d)) {
                    body = upper ? "INF" : "inf";
                } else {
                    const int precision = s.precision < 0 ? 6 : s.precision;
                    const double m = std::fabs(d);
                    body = t == 'f' || t == 'F'   ? fixed_digits(m, precision, s.alternate)
                           : t == 'e' || t == 'E' ? scientific_digits(m, precision, s.alternate)
                                                  : general_digits(m, precision, s.alternate);
                    // Only the exponent letter changes case; nan and inf were already chosen in
                    // the right case.
                    if (upper) std::replace(body.begin(), body.end(), 'e', 'E');
                }
            }
            break;
        }
        default: {  // s, r, a: Python's str() of the number, cut to the precision
            numeric = false;
            body = number.is_bool() ? (number.as_bool() ? "True" : "False") : py_repr(number);
            // Precision cuts the text: "%.2s" of 3.14159 gives "3.".
            if (s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision))
                body.resize(static_cast<std::size_t>(s.precision));
            break;
        }
    }

    std::string sign;
    // '-' for a negative number wins over '+', which wins over ' '.
    if (numeric) sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
    std::string text = sign + prefix + body;
    const std::size_t width = static_cast<std::size_t>(s.width);
    if (text.size() < width) {
        const std::size_t pad = width - text.size();
        // '-' wins over '0'; zeros go after the sign and prefix: "%08.2f" of -3.5 gives
        // "-0003.50", "%#08x" of 255 gives "0x0000ff".
        if (s.left) {
            text.append(pad, ' ');
        } else if (s.zero && numeric) {
            text.insert(sign.size() + prefix.size(), pad, '0');
        } else {
            text.insert(0, pad, ' ');
        }
    }
    return text;
}

// Parses the pattern on every call, so a repeated pattern is better kept as a NumberFormat.
std::string format_number(std::string_view pattern, const Value& number) {
    return NumberFormat(pattern).format(number);
}

}  // namespace tavex
