/*
 * Converts tavex::Value to the scalars and arrays the kit keeps, following Python's int(),
 * float(), numpy.array() and ndarray.tolist(), and throws the matching Python exception types.
 * int_field narrows through narrow_int, so both report an out-of-range value the same way.
 * array_from_value takes a shape from nested_shape and checks its byte size before allocating. It
 * then walks every leaf twice with walk_leaves: once to check the nesting and choose int64 or
 * float64, and once to write the leaves in row-major order. array_to_list goes the other way, and
 * fill_list moves one flat index through the array as it builds the lists.
 */
#include "utils/value/valueConvert.h"

#include <cmath>
#include <limits>
#include <string>

#include "utils/errors.h"
#include "utils/value/pytext.h"

namespace tavex {

int64_t py_int(const Value& v) {
    if (v.is_bool() || v.is_int()) return v.as_int();
    if (v.is_float()) {
        double d = v.as_float();
        if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
        // Truncating first means the range test sees the integer that would be kept: 2.9 becomes 2
        // and -2.9 becomes -2.
        d = std::trunc(d);
        // Beyond int64 the kit has no integer to hold it.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            throw OverflowError("int too large to convert");
        }
        // The upper test uses >= because 2^63 is itself a double yet one past INT64_MAX, while
        // -2^63 fits; any double that passes is a whole number inside int64, so this cast is
        // defined.
        return static_cast<int64_t>(d);
    }
    if (v.is_str()) return parse_py_int(v.as_str());
    throw TypeError("int() argument must be a string or a real number, not '" + v.type_name() +
                    "'");
}

int int_field(const Value& v, std::string_view field) {
    if (!v.is_int() && !v.is_bool()) {
        throw TypeError(std::string(field) + " must be an int, not " + v.type_name());
    }
    // A bool passes the type check like an int and goes through the same range test.
    return narrow_int(v.as_int(), field);
}

int narrow_int(int64_t i, std::string_view field) {
    // Example: 3000000000 is above 2147483647 (a 32-bit int's maximum), so this throws ValueError
    // with a message ending "is out of range: 3000000000".
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        throw ValueError(std::string(field) + " is out of range: " + std::to_string(i));
    }
    return static_cast<int>(i);
}

double py_float(const Value& v) {
    if (v.is_number()) return v.as_float();
    if (v.is_str()) {
        // parse_py_float reports a text it cannot read by an empty result, which becomes
        // ValueError quoting the text's repr.
        if (auto d = parse_py_float(v.as_str())) return *d;
        throw ValueError("could not convert string to float: " + py_repr(v));
    }
    throw TypeError("float() argument must be a string or a real number, not '" + v.type_name() +
                    "'");
}

namespace {

// Checks that `v` is nested sequences of numbers of the given shape, and whether every leaf is a
// bool or int; `put` takes the leaves in order.
template <class Put>
void walk_leaves(const Value& v, const std::vector<int64_t>& shape, std::size_t depth,
                 bool& integral, Put&& put) {
    if (v.is_sequence()) {
        // A sequence where the shape expects a leaf: [1, [2]] takes shape [2] from its first item,
        // so [2] at depth 1 lands here.
        if (depth == shape.size()) throw ValueError("setting an array element with a sequence");
        const auto& items = v.items();
        // nested_shape looked only at first items, so the length of every other sequence is
        // checked here: [[1, 2], [3]] has shape [2, 2] and fails on [3].
        if (shape[depth] != static_cast<int64_t>(items.size()))
            throw ValueError("inhomogeneous nested lists cannot form an array");
        for (const Value& item : items) walk_leaves(item, shape, depth + 1, integral, put);
        return;
    }
    if (!v.is_number()) throw ValueError("array elements must be numbers, got " + v.type_name());
    // A number found above the last axis is ragged too, as 3 in [[1, 2], 3].
    if (depth != shape.size()) throw ValueError("inhomogeneous nested lists cannot form an array");
    // integral only goes from true to false, so one float anywhere makes the whole array float64.
    integral = integral && !v.is_float();
    put(v);
}

void fill_list(const NdArray& a, std::size_t axis, std::size_t& flat, bool integral,
               std::vector<Value>& out) {
    // flat is shared by reference across the recursion, so leaves are read in row-major order, one
    // per innermost step; an axis of length 0 gives an empty list.
    for (int64_t i = 0; i < a.shape()[axis]; ++i) {
        if (axis + 1 == a.shape().size()) {
            double x = a.at_flat(flat++);
            out.push_back(integral ? Value(static_cast<int64_t>(x)) : Value(x));
        } else {
            Value sub = Value::list();
            fill_list(a, axis + 1, flat, integral, sub.items());
            out.push_back(std::move(sub));
        }
    }
}

}  // namespace

std::vector<int64_t> nested_shape(const Value& v) {
    std::vector<int64_t> shape;
    // The loop stops at an empty sequence but still records its length: [] gives [0] and [[], []]
    // gives [2, 0].
    for (const Value* at = &v; at->is_sequence();) {
        const auto& items = at->items();
        shape.push_back(static_cast<int64_t>(items.size()));
        if (items.empty()) break;
        at = &items.front();
    }
    return shape;
}

NdArray array_from_value(const Value& v) {
    if (v.is_array()) return v.as_array();
    // The shape first, read down the first items: what the array would take is known before any
    // leaf is looked at, so that nesting a few bytes of data stand for is refused at once.
    const std::vector<int64_t> shape = nested_shape(v);
    std::size_t count = 1;
    // count stays at or below SIZE_MAX / 8, so its product with the 8-byte int64 or float64
    // element cannot overflow.
    for (int64_t n : shape)
        if (__builtin_mul_overflow(count, static_cast<std::size_t>(n), &count) ||
            count > std::numeric_limits<std::size_t>::max() / 8)
            throw ValueError(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
                "possible size.");
    bool integral = true;
    // The dtype has to be known before the array is built, so this first walk only checks the
    // leaves and settles integral.
    walk_leaves(v, shape, 0, integral, [](const Value&) {});
    NdArray a(integral ? DType::I64 : DType::F64, shape);
    std::size_t i = 0;
    // The second walk's integral result is not used; i counts the leaves in the same row-major
    // order that the flat buffer uses.
    bool unused = true;
    if (integral)
        walk_leaves(v, shape, 0, unused,
                    [&](const Value& leaf) { a.ptr<int64_t>()[i++] = leaf.as_int(); });
    else
        walk_leaves(v, shape, 0, unused,
                    [&](const Value& leaf) { a.ptr<double>()[i++] = leaf.as_float(); });
    return a;
}

Value array_to_list(const NdArray& a) {
    // Every dtype except the three float ones, bool included, gives Python ints.
    const bool integral =
        a.dtype() != DType::F16 && a.dtype() != DType::F32 && a.dtype() != DType::F64;
    // A 0-d array gives a bare number, not a list; fill_list reads shape()[0], which such an array
    // lacks.
    if (a.ndim() == 0) {
        double x = a.at_flat(0);
        return integral ? Value(static_cast<int64_t>(x)) : Value(x);
    }
    Value out = Value::list();
    std::size_t flat = 0;
    fill_list(a, 0, flat, integral, out.items());
    return out;
}

}  // namespace tavex
