#include "rova/items/surfaceGrid.h"

#include "rova/items/Buffer.h"
#include "rova/items/MeshData.h"
#include "utils/errors.h"

namespace rova {

tavex::NdArray HeightGrid::apply(const tavex::NdArray& zmap, double x_size, GLDataBlock& vertexes,
                                 GLDataBlock& indices) {
    if (zmap.ndim() != 2) throw tavex::ValueError("a height map has two axes");
    const tavex::NdArray z = zmap.astype(tavex::DType::F32).clone();
    const int64_t h = z.shape()[0], w = z.shape()[1];
    if (w == 0) throw tavex::ZeroDivisionError("float division by zero");
    // Refused before anything changes: a failed map must not leave the fields describing a grid
    // the blocks do not hold.
    if (h < 2 || w < 2) throw tavex::ValueError("cols or rows is zero");
    const double ratio = x_size / static_cast<double>(w);
    if (shape[0] != h || shape[1] != w) {
        const std::array<double, 2> extent{x_size, ratio * static_cast<double>(h)};
        auto [verts, faces] = surface(z, extent);
        vertexes.set_data(verts);
        indices.set_data(faces);
        shape = {h, w};
        xy_size = extent;
    } else {
        tavex::NdArray verts = vertexes.data().clone();
        float* v = verts.ptr<float>();
        const float* src = z.ptr<float>();
        // The same single-precision product the full build makes.
        const float k = static_cast<float>(ratio);
        for (int64_t i = 0; i < h * w; ++i) v[i * 3 + 2] = src[i] * k;
        vertexes.set_data(verts);
    }
    scale_ratio = ratio;
    return z;
}

}  // namespace rova
