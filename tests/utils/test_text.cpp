/*
 * Checks two text helpers case by case: float32_repr, which writes the shortest text that reads
 * back as the same float32 in Python's repr style, and utf8_valid, which tells whether a byte
 * string is well-formed UTF-8.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "utils/text.h"

namespace tavex::detail {
namespace {

TEST(Text, Float32PlainForm) {
    struct Case {
        float value;
        const char* text;
    };
    // 0.1f gives "0.1" and not its longer exact value. 16777216.0 (2^24) keeps its ".0". 1e16 and
    // 1e-5 switch to exponent form, with at least two exponent digits as Python writes them.
    for (const Case& c : {
             Case{0.1f, "0.1"},
             Case{1.0f, "1.0"},
             Case{-2.5f, "-2.5"},
             Case{1e-5f, "1e-05"},
             Case{0.0001f, "0.0001"},
             Case{16777216.0f, "16777216.0"},
             Case{1e16f, "1e+16"},
             Case{3.4028235e38f, "3.4028235e+38"},
             Case{-0.0f, "-0.0"},
             Case{std::numeric_limits<float>::infinity(), "inf"},
         }) {
        EXPECT_EQ(float32_repr(c.value), c.text);
    }
}

TEST(Text, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Each refusal is of a different kind: an overlong form, a surrogate, a code point past the
    // Unicode range, a sequence cut short, and a lone continuation byte.
    for (const Case& c : {
             Case{"", true},
             Case{"plain", true},
             Case{"\xe4\xb8\x80\xf0\x9f\x98\x80", true},  // U+4E00, U+1F600
             Case{"\xc0\xaf", false},                     // overlong "/"
             Case{"\xed\xa0\x80", false},                 // surrogate
             Case{"\xf4\x90\x80\x80", false},             // above U+10FFFF
             Case{"\xe4\xb8", false},                     // cut off
             Case{"\x80", false},
         }) {
        // The raw bytes are streamed so a failure names its case.
        EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.bytes;
    }
}

}  // namespace
}  // namespace tavex::detail
