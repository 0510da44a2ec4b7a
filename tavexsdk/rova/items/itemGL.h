// Small pieces the ready-made items share in their GL code (kept out of the public item headers).
#pragma once

#include "rova/GLGraphicsItem.h"
#include "utils/errors.h"
#include "utils/ndarray.h"

namespace rova::item_gl {

// A paint of an item whose initialisation failed fails clearly instead of using absent objects.
inline void requireObjects(const GLGraphicsItem& item, bool present) {
    if (!present)
        throw tavex::RuntimeError(item.repr() + " has no GL objects (its initialisation failed)");
}

// Two counter-clockwise triangles over -1..1 in x and y at z 0, rows (x, y, z, u, v): lower
// left, lower right, upper right, upper right, upper left, lower left.
inline tavex::NdArray quadRows() {
    return tavex::NdArray::from_vector<float>(
        {6, 5}, {-1, -1, 0, 0, 0, 1, -1, 0, 1, 0, 1, 1, 0, 1, 1,
                 1,  1,  0, 1, 1, -1, 1, 0, 0, 1, -1, -1, 0, 0, 0});
}

}  // namespace rova::item_gl
