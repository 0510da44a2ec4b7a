/*
 * Turns sensor outputs into what a SensorItemPort draws. 3-D positions are scaled to a tenth, 2-D
 * pixel positions are mirrored and mapped into the unit square with scale_grid, and force fields
 * are coloured, thresholded, prepared for the item's kind and drawn as arrows from the nodes' rest
 * positions. Each function copies its inputs through astype before changing anything, and the
 * loops walk the flat buffers assuming a contiguous row-major layout.
 */
#include "halo/widgets/dataSetters.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace tavex::demo {

namespace {

// A new float64 array (astype always copies, so the caller's data is never touched).
NdArray f64(const NdArray& a) { return a.astype(DType::F64); }

// Converts to float32, then multiplies each element in place. Example: a marker at (10, 20, 30)
// becomes (1, 2, 3).
NdArray scaled(const NdArray& a, double factor) {
    NdArray out = a.astype(DType::F32);
    float* p = out.ptr<float>();
    for (std::size_t i = 0; i < out.size(); ++i) p[i] = static_cast<float>(p[i] * factor);
    return out;
}

void need_last_axis(const NdArray& a, int64_t n, const char* what) {
    if (a.ndim() == 0 || a.shape().back() != n) {
        throw ValueError(std::string(what) + " needs " + std::to_string(n) +
                         " values on its last axis");
    }
}

}  // namespace

NdArray scale_grid(const NdArray& grid) {
    if (grid.ndim() == 0 || grid.shape().back() < 2) {
        throw ValueError("marker positions need x and y on their last axis");
    }
    // Rounding through float32 first keeps the float32 precision of the inputs. The loop then
    // steps one row at a time and rewrites only the first two columns of each row.
    NdArray out = grid.astype(DType::F32).astype(DType::F64);
    const auto width = static_cast<std::size_t>(grid.shape().back());
    double* p = out.ptr<double>();
    for (std::size_t i = 0; i < out.size(); i += width) {
        // Example: pixel (200, 350) maps to u = 0.5*0.94+0.03 = 0.5 and v = 0.5*0.93+0.003 =
        // 0.468. x = 0 gives 0.03 and x = 400 gives 0.97.
        p[i] = p[i] / kImageWidth * 0.94 + 0.03;
        p[i + 1] = p[i + 1] / kImageHeight * 0.93 + 0.003;
    }
    return out;
}

void set_depth(SensorItemPort& item, const cv::Mat& depth) { item.set_depth(depth); }

void set_marker(SensorItemPort& item, const NdArray& marker3d) {
    if (marker3d.size() % 3 != 0) throw ValueError("3-D markers need three values each");
    // Any shape with 3N values is taken as N points, for example 2 x 5 x 3 as 10 x 3.
    const NdArray rows = marker3d.reshape({static_cast<int64_t>(marker3d.size() / 3), 3});
    item.set_3d_marker(scaled(rows, 0.1));
}

void set_marker_flow(SensorItemPort& item, const NdArray& marker_init, const NdArray& marker3d) {
    item.set_3d_arrow(scaled(marker_init, 0.1), scaled(marker3d, 0.1), std::nullopt);
}

void set_marker_unorder(SensorItemPort& item, const NdArray& marker_unordered) {
    if (marker_unordered.ndim() == 0 || marker_unordered.shape().back() < 2) {
        throw ValueError("unordered markers need x and y on their last axis");
    }
    NdArray mirrored = f64(marker_unordered);
    const auto width = static_cast<std::size_t>(mirrored.shape().back());
    double* p = mirrored.ptr<double>();
    // Mirrors each x across the image width, so x = 100 becomes 300. y is left unchanged.
    for (std::size_t i = 0; i < mirrored.size(); i += width) p[i] = kImageWidth - p[i];
    // A thimble item throws AttributeError here.
    const NdArray marker_curr = item.get_3d_marker(scale_grid(mirrored));
    item.set_3d_marker(marker_curr);
}

void set_force_flow(SensorItemPort& item, const NdArray& force, const NdArray& res_force,
                    const NdArray& mesh_init) {
    if (force.ndim() != 3) throw ValueError("the force field must be rows x columns x 3");
    need_last_axis(force, 3, "the force field");
    if (res_force.size() < 6) throw ValueError("the resultant needs force and torque, 6 values");
    int64_t rows = force.shape()[0];
    int64_t cols = force.shape()[1];
    const auto nodes = static_cast<std::size_t>(rows * cols);

    // Colours from the unprepared field; forces too small to see are drawn with no length.
    NdArray f = f64(force);
    double* fp = f.ptr<double>();
    std::vector<cv::Vec3d> color(nodes);
    for (std::size_t n = 0; n < nodes; ++n) {
        double* v = fp + 3 * n;
        // Example: f = (0.03, 0.04, 0) gives 4|f| = 0.2. f = (0.003, 0.004, 0) gives 0.02, below
        // 0.05, so that vector is zeroed. The colour is taken before zeroing, so such a node keeps
        // its colour.
        const double len = 4 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        color[n] = cm::yellow_red(len);
        if (len < 0.05) v[0] = v[1] = v[2] = 0;
    }

    const NdArray res = f64(res_force);
    const double* r = res.ptr<double>();
    // Only the first six values of res_force are read: force x, y, z, then torque x, y, z.
    item.set_force(cv::Vec3d(r[0], r[1], r[2]), cv::Vec3d(r[3], r[4], r[5]));
    if (item.kind() == SensorItemPort::Kind::Keel) {
        // A keel's field is not prepared by the item. Its z components are negated and doubled
        // instead, so z = 0.1 becomes -0.2.
        for (std::size_t n = 0; n < nodes; ++n) fp[3 * n + 2] *= -2;
    } else {
        f = f64(item.process_force_for_show(f.astype(DType::F32)));
        // The prepared field replaces the input, so for halo and thimble items the node grid must
        // have as many nodes as the prepared field (35 x 20).
        if (f.size() != nodes * 3) {
            throw ValueError("the prepared force field does not match the node grid");
        }
        fp = f.ptr<double>();
    }

    if (mesh_init.size() != nodes * 3) {
        throw ValueError("mesh_init must hold one rest position per node of the force field");
    }
    const NdArray mesh = f64(mesh_init);
    const double* mp = mesh.ptr<double>();
    // Only inner nodes become arrows. A 35 x 20 grid gives 33 x 18 arrows, and a grid two or fewer
    // nodes across gives empty arrays.
    const int64_t in_rows = std::max<int64_t>(rows - 2, 0);
    const int64_t in_cols = std::max<int64_t>(cols - 2, 0);
    NdArray start(DType::F32, {in_rows, in_cols, 3});
    NdArray end(DType::F32, {in_rows, in_cols, 3});
    NdArray colors(DType::F32, {in_rows, in_cols, 3});
    float* sp = start.ptr<float>();
    float* ep = end.ptr<float>();
    float* cp = colors.ptr<float>();
    for (int64_t i = 0; i < in_rows; ++i) {
        for (int64_t j = 0; j < in_cols; ++j) {
            const auto n = static_cast<std::size_t>((i + 1) * cols + (j + 1));
            const auto o = static_cast<std::size_t>(3 * (i * in_cols + j));
            for (int k = 0; k < 3; ++k) {
                // Only the rest position is divided by 10. The force is added at scene scale as it
                // stands.
                const double s = mp[3 * n + k] / 10;
                sp[o + k] = static_cast<float>(s);
                ep[o + k] = static_cast<float>(s + fp[3 * n + k]);
                cp[o + k] = static_cast<float>(color[n][k]);
            }
        }
    }
    item.set_3d_arrow(start, end, colors);
}

}  // namespace tavex::demo
