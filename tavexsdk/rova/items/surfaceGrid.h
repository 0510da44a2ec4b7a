// The height-map bookkeeping the surface items share: shape of the grid built, world units per
// map column, the grid's extent, and the vertex and triangle blocks it fills. Kept out of the
// public item headers.
#pragma once

#include <array>
#include <cstdint>

#include <memory>

#include "rova/items/Buffer.h"
#include "utils/value/ndarray.h"

namespace rova {

// An empty block of `layout` elements of `dtype` per row.
inline std::shared_ptr<GLDataBlock> emptyBlock(tavex::DType dtype, int layout) {
    return std::make_shared<GLDataBlock>(GLDataBlockOptions{.dtype = dtype, .layout = layout});
}

struct HeightGrid {
    std::array<int64_t, 2> shape{0, 0};  // (rows, columns) of the grid built; (0, 0) until then
    double scale_ratio = 1.0;            // world units per map column, also the height factor
    std::array<double, 2> xy_size{0.0, 0.0};

    // Lays `zmap` (any numeric two-axis array, copied as float32) over a surface `x_size` wide:
    // a map of a new shape rebuilds the vertex and triangle blocks, one of the same shape rewrites
    // the heights only. Every check runs before any field or block changes: an array without two
    // axes is a ValueError, no columns a ZeroDivisionError, a single row or column (or none) the
    // ValueError "cols or rows is zero". Returns the map as float32.
    tavex::NdArray apply(const tavex::NdArray& zmap, double x_size, GLDataBlock& vertexes,
                         GLDataBlock& indices);
};

}  // namespace rova
