// The plain text form of float32 numbers.
#pragma once

#include <string>

namespace tavex::detail {

// The shortest text that reads back as the same float32, laid out like py_float_repr: "0.1" for
// 0.1f (not the digits of its double widening), "1.0", "1e-05", "inf", "nan".
std::string float32_repr(float value);

}  // namespace tavex::detail
