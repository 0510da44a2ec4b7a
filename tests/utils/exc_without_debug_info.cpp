// Compiled without debug information whatever the build type (tests/utils/CMakeLists.txt), as a
// program built without -g is: its local function is named by the symbol table alone.
#include <exception>
#include <string>
#include <vector>

#include "utils/functions.h"

namespace {

[[gnu::noipa]] std::vector<std::string> report_from_local_function() {
    try {
        throw tavex::ValueError("bad value");
    } catch (...) {
        return tavex::formatException(std::current_exception(), 0);
    }
}

}  // namespace

// The test's way in (a tail call may leave its own entry out of the report).
std::vector<std::string> tavex_exc_test_format_without_debug_info() {
    return report_from_local_function();
}
