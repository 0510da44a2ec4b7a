// Planar transforms of point lattices in image pixels: x grows to the right, y downwards; angles in
// degrees, a positive angle turning +x towards +y (clockwise as seen on an image). Matrices are 3 x
// 3 and act on column vectors [x, y, 1].
//
// A point set is a Mat whose last axis holds [x, y] or homogeneous [x, y, w]: the channels of a
// two- or three-channel Mat (a rows x cols lattice), or the last dimension of a one-channel Mat (an
// N x 2 list of points).
#pragma once

#include <opencv2/core.hpp>

namespace tavex {

// Turns points about (x, y): p -> R (p - (x, y)) + (x, y).
cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg);

// Apply the rotation, or the scaling p -> scale p + (1 - scale)(x, y), to a point set. The result
// has the same layout in float64; a homogeneous w is kept, and w = 0 points are turned or scaled
// without being moved. Any other last-axis length throws ValueError
// "Invalid shape of points, should be (..., 3) or (..., 2)".
cv::Mat rotate_around_point(const cv::Mat& points, double x, double y, double theta_deg);
cv::Mat scale_around_point(const cv::Mat& points, double x, double y, double scale);

// Turns a rows x cols lattice of [x, y] points (a two-channel Mat) by `angle` about the midpoint of
// its points (3, 5) and (3, 6) moved by (x, y); the result is float32 of the same shape. A lattice
// with fewer than 4 rows or 7 columns throws IndexError; entries that are not pairs ValueError.
cv::Mat rot_trans_grid(const cv::Mat& grid, double angle, double x, double y);

}  // namespace tavex
