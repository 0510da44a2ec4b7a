// Conversions between tavex::Value and plain numbers or arrays, as Python's int(), float(),
// numpy.array() and ndarray.tolist() do them for the kit's configuration records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/value/value.h"

namespace tavex {

// int(x): bool and int as they are, a float truncated toward zero (NaN: ValueError, infinity:
// OverflowError), a text parsed as a decimal integer; TypeError for anything else.
int64_t py_int(const Value& v);
// An int (or bool) that the kit keeps as a C++ int: a value beyond int's range throws ValueError
// naming `field` (it is never wrapped into range), another kind throws TypeError.
int int_field(const Value& v, std::string_view field);
// A whole number that the kit keeps as a C++ int: beyond int's range throws ValueError naming
// `field`.
int narrow_int(int64_t i, std::string_view field);
// float(x): numbers widened, a text parsed as Python does; TypeError for anything else.
double py_float(const Value& v);

// numpy.array(x) for numbers: an array stays as it is; nested lists or tuples of equal lengths
// become an int64 array when every leaf is a bool or int, else float64. Ragged nesting or a leaf
// that is no number throws ValueError.
// The shape is worked out first and its size checked (ValueError when it passes what memory can
// address); the leaves are then walked once to check them and once to fill the array, so that the
// work follows what the array holds.
NdArray array_from_value(const Value& v);
// The shape numpy.array(x) would give nested sequences, read down their first items (the others
// unchecked).
std::vector<int64_t> nested_shape(const Value& v);
// ndarray.tolist(): nested lists of ints (integer and bool dtypes) or floats.
Value array_to_list(const NdArray& a);

}  // namespace tavex
