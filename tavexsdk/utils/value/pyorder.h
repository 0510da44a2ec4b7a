// Python's `<` between two values, for the codecs' key sorting.
#pragma once

#include "utils/value/value.h"

namespace tavex {

// Numbers (bool, int, float) compare with numbers exactly, str with str by code point, and a list
// with a list or a tuple with a tuple element by element. Anything else throws TypeError with
// Python's message ("'<' not supported between instances of 'int' and 'str'").
bool py_less(const Value& a, const Value& b);

}  // namespace tavex
