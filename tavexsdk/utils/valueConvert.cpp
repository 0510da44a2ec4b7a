/*
 * Converts tavex::Value to the scalars and arrays the kit keeps, with the meaning of Python's
 * int(), float(), numpy.array() and ndarray.tolist(), and throws the matching Python exception
 * types. int_field narrows through narrow_int, so both report out-of-range values alike.
 * array_from_value makes a single pass with collect, which grows the shape as it first reaches
 * each depth and gathers pointers to the leaves. The dtype is then chosen from those leaves and
 * the array is filled from them. array_to_list rebuilds nested lists with fill_list, which shares
 * one flat index across its recursion.
 */
#include "utils/valueConvert.h"

#include <cmath>
#include <limits>
#include <string>

#include "utils/errors.h"
#include "utils/pytext.h"

namespace tavex {

int64_t py_int(const Value& v) {
    if (v.is_bool() || v.is_int()) return v.as_int();
    if (v.is_float()) {
        double d = v.as_float();
        if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
        // Truncation comes before the range test: -2.9 becomes -2.
        d = std::trunc(d);
        // Beyond int64 the kit has no integer to hold it.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            throw OverflowError("int too large to convert");
        }
        // 2^63 is exactly a double but one past INT64_MAX, hence >= above; what reaches here fits
        // int64.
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
    return narrow_int(v.as_int(), field);
}

int narrow_int(int64_t i, std::string_view field) {
    // Example: 3000000000 is above a 32-bit int's 2147483647 and throws ValueError naming the
    // field.
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        throw ValueError(std::string(field) + " is out of range: " + std::to_string(i));
    }
    return static_cast<int>(i);
}

double py_float(const Value& v) {
    if (v.is_number()) return v.as_float();
    if (v.is_str()) {
        // An empty result from parse_py_float means the text was unreadable; the message quotes
        // its repr.
        if (auto d = parse_py_float(v.as_str())) return *d;
        throw ValueError("could not convert string to float: " + py_repr(v));
    }
    throw TypeError("float() argument must be a string or a real number, not '" + v.type_name() +
                    "'");
}

namespace {

// The first sequence reached at a new depth fixes that axis's length, and every later one at that
// depth must match: [[1, 2], [3]] sets [2, 2] and fails on [3].
void collect(const Value& v, std::size_t depth, std::vector<int64_t>& shape,
             std::vector<const Value*>& leaves) {
    if (v.is_sequence()) {
        const auto& items = v.items();
        if (depth == shape.size()) {
            // The shape grows only while no leaf has been recorded, so any existing leaf sits at
            // this depth and a sequence here is nested deeper: [1, [2]] throws here.
            if (!leaves.empty()) throw ValueError("setting an array element with a sequence");
            shape.push_back(static_cast<int64_t>(items.size()));
        } else if (shape[depth] != static_cast<int64_t>(items.size())) {
            throw ValueError("inhomogeneous nested lists cannot form an array");
        }
        for (const Value& item : items) collect(item, depth + 1, shape, leaves);
        return;
    }
    if (!v.is_number()) throw ValueError("array elements must be numbers, got " + v.type_name());
    // [[1], 2] has shape [2, 1] before 2 is seen at depth 1, so it is ragged.
    if (depth != shape.size()) throw ValueError("inhomogeneous nested lists cannot form an array");
    // The pointers refer into v and are read only within this call.
    leaves.push_back(&v);
}

void fill_list(const NdArray& a, std::size_t axis, std::size_t& flat, bool integral,
               std::vector<Value>& out) {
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

NdArray array_from_value(const Value& v) {
    if (v.is_array()) return v.as_array();
    std::vector<int64_t> shape;
    std::vector<const Value*> leaves;
    collect(v, 0, shape, leaves);
    bool integral = true;
    // One float leaf makes the array float64. Input with no leaves, such as [], gives an int64
    // array of shape [0].
    for (const Value* leaf : leaves) integral = integral && !leaf->is_float();
    if (integral) {
        NdArray a(DType::I64, shape);
        // collect gathers the leaves depth first, which is the row-major order of the flat buffer.
        for (std::size_t i = 0; i < leaves.size(); ++i) a.ptr<int64_t>()[i] = leaves[i]->as_int();
        return a;
    }
    NdArray a(DType::F64, shape);
    for (std::size_t i = 0; i < leaves.size(); ++i) a.ptr<double>()[i] = leaves[i]->as_float();
    return a;
}

Value array_to_list(const NdArray& a) {
    const bool integral =
        a.dtype() != DType::F16 && a.dtype() != DType::F32 && a.dtype() != DType::F64;
    // A 0-d array gives a bare number; fill_list would read a shape()[0] that it lacks.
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
