/*
 * Checks float32_repr in tavex::detail: the shortest text that reads back as the same float32, in
 * Python repr style, with an exponent at 1e16 and 1e-5 and a kept ".0" for whole values.
 */
#include <gtest/gtest.h>

#include <limits>

#include "utils/value/text.h"

namespace tavex::detail {
namespace {

TEST(Text, Float32PlainForm) {
    struct Case {
        float value;
        const char* text;
    };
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
        // Infinity is written "inf", and -0.0 keeps its sign.
        EXPECT_EQ(float32_repr(c.value), c.text);
    }
}

}  // namespace
}  // namespace tavex::detail
