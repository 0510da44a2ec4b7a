// Small private stand-ins for the grid helpers the gel models use: vertex normals of a triangle
// mesh, bilinear interpolation from a rectilinear grid to fixed points, and the forward
// marker-grid resampling of a vertex image. They follow the kit's shared contracts so that the
// shared implementations can replace them one for one.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace tavex::fem::detail {

// n (>= 2) float32 values evenly spaced from a to b, both included (computed in double).
std::vector<float> linspace_f(double a, double b, int n);

// Unit vertex normals (float32, n x 3) of the triangles `indices` (m x 3 int32) over `vertices`
// (n x 3, or n x 1 with three channels; float32 or float64). Each face adds its area-weighted
// normal to its corners; sums shorter than 1e-5 are left unscaled. ValueError on an index outside
// the vertices.
cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices);

// Bilinear interpolation from the rectilinear grid (gx ascending: columns, gy ascending: rows) to
// fixed destination points (rows x cols, two channels (x, y), float32). Points outside the grid
// use the nearest border cell (linear extrapolation).
class GridInterp {
public:
    GridInterp() = default;
    GridInterp(const std::vector<float>& gx, const std::vector<float>& gy, const cv::Mat& dst_pos);
    int n_row_src() const { return n_row_; }
    int n_col_src() const { return n_col_; }
    // src: n_row_src x n_col_src with m channels, float32 or float64; the result has the
    // destination's rows x cols with m channels, float32 for float32 data and float64 otherwise.
    cv::Mat interp(const cv::Mat& src) const;

private:
    int n_row_ = 0, n_col_ = 0;
    cv::Size dst_size_;
    std::vector<std::array<int32_t, 4>> idx_;
    std::vector<std::array<float, 4>> w_;
};

// The forward remapping maps (float32, dst height x dst width) that carry the lattice `src_grid`
// (rows x cols, two channels (x, y) in source pixels) onto a regular lattice over the destination
// with pads (top, bottom, left, right).
void marker_grid_maps(const cv::Mat& src_grid, cv::Size dst_size, const std::array<double, 4>& pad,
                      cv::Mat& mapx, cv::Mat& mapy);

}  // namespace tavex::fem::detail
