/*
 * Checks that each error type can be caught as the Python-named base or standard exception it
 * derives from, and that py_type names the concrete class. Also checks that warn hands category
 * and text to whatever sink set_warn_sink installed.
 */
#include <gtest/gtest.h>

#include "utils/errors.h"

namespace tavex {
namespace {

TEST(Errors, CategoriesFollowPythonAndStd) {
    try {
        throw FileNotFoundError("missing");
    } catch (const OSError& e) {
        EXPECT_STREQ(e.what(), "missing");
        EXPECT_STREQ(e.py_type(), "FileNotFoundError");
    }
    EXPECT_THROW(throw KeyError("k"), std::out_of_range);
    EXPECT_THROW(throw NotImplementedError("n"), RuntimeError);
    EXPECT_THROW(throw DecodeError("d"), std::invalid_argument);
    EXPECT_THROW(TAVEX_ASSERT(1 == 2, "boom"), AssertionError);
}

TEST(Errors, WarnGoesThroughTheReplaceableSink) {
    std::string seen;
    auto previous = set_warn_sink([&](std::string_view c, std::string_view t) {
        seen = std::string(c) + "|" + std::string(t);
    });
    warn("DeprecationWarning", "old");
    // Restored before asserting, so a failing check cannot leave this sink installed.
    set_warn_sink(previous);
    EXPECT_EQ(seen, "DeprecationWarning|old");
}

}  // namespace
}  // namespace tavex
