// Rest geometry of the deformable ellipsoid gel: the vertices and outward normals of a piece of an
// ellipsoid of revolution, each moved along its normal by a rest offset map. Pure computation, no
// drawing context: the gel items draw it and the tip-shaped gel model samples its top surface
// from it.
#pragma once

#include <opencv2/core.hpp>

#include <array>

namespace tavex {

struct EllipseRestGeometry {
    cv::Mat vertices;  // (rows * cols) x 3 float32, row-major over the grid
    cv::Mat normals;   // same shape: unit normals pointing away from the ellipsoid's interior
};

// `ellipse_size` = (b, a): b the radius of the circular cross-section, a the semi-axis along y.
// Row i samples theta_i (rows values from theta_range[0] to theta_range[1]), column j samples
// phi_j (cols values over phi_range). `grid_size` is (cols, rows); each needs at least 2
// (ValueError "cols or rows must be greater than 1"). `init_zmap` (any 2-D array, resized
// bilinearly to the grid) holds the rest offsets along the normal; empty means zeros.
EllipseRestGeometry ellipse_rest_geometry(std::array<double, 2> ellipse_size,
                                          std::array<double, 2> theta_range, cv::Size grid_size,
                                          const cv::Mat& init_zmap = cv::Mat(),
                                          std::array<double, 2> phi_range = {0.0, CV_PI});

}  // namespace tavex
