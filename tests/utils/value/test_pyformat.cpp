/*
 * Tests format_number and NumberFormat against Python's `%` operator applied to exactly one
 * number. Each case gives a pattern, a value and the exact text expected. The refusal tests build
 * a NumberFormat with no number at all, so pattern errors must come from parsing, while errors
 * about the value come from format_number. Long precisions are checked against the C library's
 * snprintf over a grid of values, and a few rounding carries where Python and glibc differ are
 * fixed texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.h"
#include "utils/value/pyformat.h"

namespace tavex {
namespace {

// Shared infinities and NaNs, used with signs and in the zero-padding cases.
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Expected texts are what CPython 3.11 writes for `pattern % number`.
TEST(NumberFormat, MatchesPythonPercentFormatting) {
    struct Case {
        const char* pattern;
        // A Value, so int, bool, double and text all go through one path, and conversions can
        // refuse by type.
        Value number;
        const char* expected;
    };
    // These cases differ from C's printf: %d and %u truncate reals and keep the sign, "-"
    // overrides "0", "#o" writes "0o", and "%05s" pads with spaces. %.2f of 2.675 gives 2.67
    // because the nearest double lies below 2.675.
    const std::vector<Case> cases = {
        // integers, and reals truncated toward zero
        {"%d", 3.7, "3"},
        {"%d", -3.7, "-3"},
        {"%d", -0.5, "0"},
        {"%d", 1e20, "100000000000000000000"},
        {"%i", true, "1"},
        {"%u", -3, "-3"},
        {"%ld", 7, "7"},
        {"%5d", 42, "   42"},
        {"%-5d|", 42, "42   |"},
        {"%05d", -42, "-0042"},
        {"%+05d", 3, "+0003"},
        {"% 05d", 3, " 0003"},
        {"%-05d|", 3, "3    |"},
        {"%.3d", 5, "005"},
        {"%08.3d", -5, "-0000005"},
        {"%.0d", 0, "0"},
        {"%d", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        // octal and hexadecimal
        {"%x", 255, "ff"},
        {"%x", -255, "-ff"},
        {"%+x", 255, "+ff"},
        {"%#x", 0, "0x0"},
        {"%#X", 255, "0XFF"},
        {"%#o", 8, "0o10"},
        {"% o", 8, " 10"},
        {"%#08x", 255, "0x0000ff"},
        {"%#8x", 255, "    0xff"},
        {"%#.3x", 5, "0x005"},
        // reals
        {"%.2f", 2.675, "2.67"},
        {"%.1f", 0.05, "0.1"},
        {"%.0f", 2.5, "2"},
        {"%.0f", 3.5, "4"},
        {"%.2f", 1, "1.00"},
        {"%lf", 1.5, "1.500000"},
        {"%.20f", 0.1, "0.10000000000000000555"},
        {"%010.3f", -3.14159, "-00003.142"},
        {"%-+8.3f|", 2.0, "+2.000  |"},
        {"%+.2f", -0.0, "-0.00"},
        {"%#.0f", 3.0, "3."},
        {"%+.1e", 12345.678, "+1.2e+04"},
        {"%E", 0.0001234, "1.234000E-04"},
        {"%08.2e", -1.5, "-1.50e+00"},
        {"%#10.2e", 0.0, "  0.00e+00"},
        {"%.0e", 5e10, "5e+10"},
        {"%g", 0.0001, "0.0001"},
        {"%g", 1e-5, "1e-05"},
        {"%g", 100000.0, "100000"},
        {"%g", 123456789.0, "1.23457e+08"},
        {"%g", -0.0, "-0"},
        {"%#g", 1.0, "1.00000"},
        {"%G", 1e-10, "1E-10"},
        {"%.3g", 3.14159, "3.14"},
        {"%.0g", 123.0, "1e+02"},
        {"%f", kInf, "inf"},
        {"%e", -kInf, "-inf"},
        {"%010f", kInf, "0000000inf"},
        {"%F", kNan, "NAN"},
        {"%f", -kNan, "nan"},
        {"%+f", kNan, "+nan"},
        // str() of the number
        {"%s", 3, "3"},
        {"%s", 2.5, "2.5"},
        {"%s", 1.0, "1.0"},
        {"%s", -0.0, "-0.0"},
        {"%s", 1e16, "1e+16"},
        {"%s", true, "True"},
        {"%r", 0.1, "0.1"},
        {"%.2s", 123, "12"},
        {"%.3s", true, "Tru"},
        {"%6s|", 0.1, "   0.1|"},
        {"%-6s|", 7, "7     |"},
        {"%05s", 3, "    3"},
        {"%+s", 5, "5"},
        // literal text around the conversion
        {"%d%%", 50, "50%"},
        {"a%%b %5.1f c", 2.25, "a%b   2.2 c"},
        {"x = %.1f mm", 2.0, "x = 2.0 mm"},
    };
    // On failure, the pattern and the value's repr are printed together, as the Python expression
    // would read.
    for (const Case& c : cases) {
        EXPECT_EQ(format_number(c.pattern, c.number), c.expected)
            << c.pattern << " % " << py_repr(c.number);
    }
}

TEST(NumberFormat, RefusesPatternsThatDoNotTakeExactlyOneNumber) {
    struct Case {
        const char* pattern;
        bool type_error;  // else ValueError
        const char* message;
    };
    // "%h" takes a length modifier and then ends, so it counts as incomplete. For "é %n" the index
    // counts characters, not bytes: é, space, % and n are 0 to 3, where UTF-8 bytes would put n at
    // 4. "%*d" and "%.*f" want a second number from "*".
    const std::vector<Case> cases = {
        {"%", false, "incomplete format"},
        {"%5", false, "incomplete format"},
        {"%-", false, "incomplete format"},
        {"%h", false, "incomplete format"},
        {"%q", false, "unsupported format character 'q' (0x71) at index 1"},
        {"%n", false, "unsupported format character 'n' (0x6e) at index 1"},
        {"%c", false, "unsupported format character 'c' (0x63) at index 1"},
        {"é %n", false, "unsupported format character 'n' (0x6e) at index 3"},
        {"abc", true, "not all arguments converted during string formatting"},
        {"100%%", true, "not all arguments converted during string formatting"},
        {"%d %d", true, "not enough arguments for format string"},
        {"%*d", true, "not enough arguments for format string"},
        {"%.*f", true, "not enough arguments for format string"},
    };
    // A refusal of the wrong kind fails on the type_error flag, and the message must match
    // exactly.
    for (const Case& c : cases) {
        try {
            NumberFormat f(c.pattern);
            ADD_FAILURE() << c.pattern << " was accepted";
        } catch (const TypeError& e) {
            EXPECT_TRUE(c.type_error) << c.pattern;
            EXPECT_STREQ(e.what(), c.message) << c.pattern;
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.type_error) << c.pattern;
            EXPECT_STREQ(e.what(), c.message) << c.pattern;
        }
    }
    // A width too big for the parser is refused with ValueError, before any number is given.
    EXPECT_THROW(NumberFormat("%99999999999d"), ValueError);
}

TEST(NumberFormat, RefusesNumbersTheConversionCannotTake) {
    // %x and %o refuse reals, even a whole 1.0, while %d truncates them.
    EXPECT_THROW(format_number("%x", 2.5), TypeError);
    EXPECT_THROW(format_number("%o", 1.0), TypeError);
    // %d of NaN raises ValueError and of infinity OverflowError, the errors Python's int() raises
    // for them.
    EXPECT_THROW(format_number("%d", kNan), ValueError);
    EXPECT_THROW(format_number("%d", kInf), OverflowError);
    EXPECT_THROW(format_number("%f", "1.5"), TypeError);
    EXPECT_THROW(format_number("%d", Value()), TypeError);
}

// Any precision gives the exact digits C's printf (and so Python) writes, also beyond the 767
// digits where a double's expansion has ended and only zeros follow.
TEST(NumberFormat, LongPrecisionsGiveTheExactDigits) {
    // 5e-324 (2^-1074) has exactly 1074 places after the point, so %.1074f is its whole expansion.
    // The largest double has 309 integer digits.
    const double values[] = {0.0,      -0.0,   0.1,    0.25,   -1.5,
                             2.5,      0.5,    1e-5,   9.5e-5, 123.456,
                             99999.95, 1e-300, 5e-324, 1e300,  1.7976931348623157e308};
    const int precisions[] = {0, 1, 6, 17, 766, 767, 768, 800, 1074, 1100, 1200, 3000};
    // The longest output, %.3000f of the largest double, is 309 + 1 + 3000 = 3310 characters, so
    // 4000 bytes never truncate.
    std::vector<char> expected(4000);
    // That makes 2 flags x 6 types x 12 precisions x 15 values, or 2160 comparisons; ASSERT stops
    // at the first mismatch.
    for (const char* flags : {"", "#"}) {
        for (const char type : std::string_view("feEFgG")) {
            for (const int precision : precisions) {
                const std::string pattern =
                    std::string("%") + flags + "." + std::to_string(precision) + type;
                for (const double d : values) {
                    std::snprintf(expected.data(), expected.size(), pattern.c_str(), d);
                    ASSERT_EQ(format_number(pattern, d), expected.data()) << pattern << " % " << d;
                }
            }
        }
    }
    // Where rounding carries into a new exponent, '#' keeps every digit in Python (glibc drops
    // them, so these come from Python itself).
    EXPECT_EQ(format_number("%#.6g", 999999.5), "1.00000e+06");
    // 999.5 at three digits rounds to 1000, which reaches exponent 3, equal to the precision, so
    // the e form is used, with the two trailing zeros '#' keeps.
    EXPECT_EQ(format_number("%#.3g", 999.5), "1.00e+03");
    EXPECT_EQ(format_number("%#.2g", -99.5), "-1.0e+02");
}

// A precision beyond CPython's bound for a number (INT_MAX - 3) is the kit's OverflowError with
// CPython's message, for every kind of number and every value.
TEST(NumberFormat, APrecisionTooLargeIsTheKitsError) {
    // The bound is INT_MAX - 3 = 2147483644. 2147483645 is one past it, the smallest precision
    // refused, and it is refused for ints, a real given to %i, and every real conversion.
    const std::vector<std::pair<const char*, Value>> cases = {
        {"%.2147483647f", 1.5},  {"%.2147483647f", 0.0},  {"%.2147483647e", 1.5},
        {"%.2147483645E", -2.0}, {"%.2147483647F", 0.25}, {"%.2147483647g", 1.5},
        {"%.2147483645d", 1},    {"%.2147483647x", 255},  {"%.2147483646i", 2.5},
    };
    for (const auto& [pattern, number] : cases) {
        try {
            format_number(pattern, number);
            ADD_FAILURE() << pattern << " was formatted";
        } catch (const OverflowError& e) {
            // Both the type and the exact CPython message are required.
            EXPECT_STREQ(e.what(), "precision too large") << pattern;
        }
    }
    // Beyond int the precision is not even read, as in CPython.
    EXPECT_THROW(NumberFormat("%.2147483648f"), ValueError);
}

}  // namespace
}  // namespace tavex
