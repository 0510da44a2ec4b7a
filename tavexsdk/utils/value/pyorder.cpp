/*
 * Orders two Values as Python's `<` does: numbers by value, strings bytewise, and lists or tuples
 * element by element, recursing into the first unequal pair. Any other pairing throws TypeError.
 */
#include "utils/value/pyorder.h"

#include <algorithm>

#include "utils/errors.h"

namespace tavex {

bool py_less(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_float() || b.is_float()) {
            // long double holds every int64 exactly, so mixed comparisons stay exact.
            const long double x =
                a.is_float() ? a.as_float() : static_cast<long double>(a.as_int());
            const long double y =
                b.is_float() ? b.as_float() : static_cast<long double>(b.as_int());
            return x < y;
        }
        return a.as_int() < b.as_int();
    }
    if (a.is_str() && b.is_str())
        return a.as_str() < b.as_str();  // UTF-8 order is code point order
    if ((a.is_list() && b.is_list()) || (a.is_tuple() && b.is_tuple())) {
        const auto& x = a.items();
        const auto& y = b.items();
        const std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return py_less(x[i], y[i]);
        return x.size() < y.size();
    }
    throw TypeError("'<' not supported between instances of '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
}

}  // namespace tavex
