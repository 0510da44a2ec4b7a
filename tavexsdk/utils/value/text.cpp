#include "utils/value/text.h"

#include "utils/value/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tavex::detail {

std::string float32_repr(float value) {
    if (!std::isfinite(value)) return py_float_repr(value);
    // The shortest float32 digits have at most 9 significant digits, so the double nearest to them
    // prints as exactly those digits.
    char buffer[32];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::scientific);
    *result.ptr = '\0';
    return py_float_repr(std::strtod(buffer, nullptr));
}

}  // namespace tavex::detail
