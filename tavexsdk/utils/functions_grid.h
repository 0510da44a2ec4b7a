// The grid interpolator and the array-to-image table: part of the general functions of the 3-D
// package (utils/functions.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tavex {

// ---------------------------------------------------------------------------------------------
// Grid interpolator

// Bilinear interpolation from the nodes of a rectilinear grid to a fixed set of target points. The
// cell and the four corner weights of every point are found once, at construction; interp() only
// gathers and weighs. Points outside the grid use the nearest border cell (linear extrapolation).
//
// src_grid_x / src_grid_y: the column and row coordinates (any numeric vector or Mat), at least two
// each and strictly increasing (ValueError otherwise). dst_pos: the target (x, y) points, either a
// two-channel Mat of any shape, or a one-channel Mat whose last dimension is 2 (an N x 2 Mat holds
// N points); anything else fails the assertion "The last dimension of dst_pos must be 2". All three
// are read as float32.
class GridInterpolator {
public:
    GridInterpolator(cv::InputArray src_grid_x, cv::InputArray src_grid_y, cv::InputArray dst_pos);

    // src_data holds m values per node: an n_row x n_col Mat with m channels, or a
    // three-dimensional one-channel Mat (n_row, n_col, m). The result holds m values per target
    // point: for points given as one list, an N x m one-channel Mat; otherwise a Mat of the points'
    // shape with m channels. float64 and int32 data give a float64 result, other types float32. A
    // grid size that does not match fails the assertion "The shape of src_data (...) must be equal
    // to src_grid (r, c)".
    cv::Mat interp(const cv::Mat& src_data) const;

    int n_row_src() const { return n_row_src_; }
    int n_col_src() const { return n_col_src_; }
    // Shape of dst_pos as an array, last axis (2) included.
    const std::vector<int>& dst_shape() const { return dst_shape_; }
    // Per target point: the flat indices r * n_col + c of the cell corners (x1, y1), (x2, y1),
    // (x1, y2), (x2, y2), and their weights, four per point.
    const std::vector<int32_t>& dst_relate_idx() const { return dst_relate_idx_; }
    const std::vector<float>& dst_weights() const { return dst_weights_; }

private:
    int n_row_src_ = 0;
    int n_col_src_ = 0;
    std::vector<int> dst_shape_;
    std::vector<int> point_shape_;  // dst_shape_ without its last axis
    std::vector<int32_t> dst_relate_idx_;
    std::vector<float> dst_weights_;
};

// ---------------------------------------------------------------------------------------------
// Array-to-image table

struct DrawArrayOptions {
    int cell_width = 50;
    double font_scale = 0.5;
    int thickness = 1;
};

// Draws a 2-D table, one white cell per element with a black line along its top and left edges and
// the element's text in the Hershey simplex font, as a one-channel 8-bit image of
// rows * (text height + 10) by cols * cell_width pixels. Numbers are written in their plain form.
// A Mat with more than one channel or more than two dimensions throws ValueError.
cv::Mat draw_array_on_image(const cv::Mat& array, const DrawArrayOptions& options = {});
// The same for a table of texts; rows of different lengths throw ValueError.
cv::Mat draw_array_on_image(const std::vector<std::vector<std::string>>& array,
                            const DrawArrayOptions& options = {});

}  // namespace tavex
