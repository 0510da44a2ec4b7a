// Paths a test takes from its CTest environment: helper programs and fixture folders that the
// build makes, named by tavex_test(... ENV "NAME=path"). A test binary run by hand (as with
// --gtest_filter) has none of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tavex::testing {

// What a test run outside CTest is told: the variable it lacks, and how to run it.
inline std::string unset_in_ctest_environment(const std::string& name) {
    std::string test = "<test name>";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    return name +
           " is not set: this test takes it from its CTest environment; run it through "
           "CTest, in the build folder: ctest -R '" +
           test + "'";
}

// The path CTest sets in `name`. Where it is unset, the test fails with that message and stops
// (an exception, which GoogleTest reports as well).
inline std::string ctest_path(const char* name) {
    const char* value = std::getenv(name);
    if (value != nullptr) return value;
    const std::string message = unset_in_ctest_environment(name);
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

}  // namespace tavex::testing
