// Geometry of the gels drawn over a regular parameter grid, kept free of any drawing context so
// that the force models and the gel items compute the very same numbers:
//   surface_indices     the triangles of a grid of vertices,
//   surface_vertexes    a height map laid over a rectangle, one vertex per grid node,
//   ellipse_param_func  (azimuth, polar angle, normal offset) onto an offset ellipsoid surface,
//   ellipse_rest_geometry  the rest shape of the ellipsoid gel built from the three.
#pragma once

#include <opencv2/core.hpp>

#include <array>

namespace tavex {

// Triangles of a grid of `rows` x `cols` vertices numbered row-major: for cell (r, c) with
// k = r cols + c, (k, k + cols, k + 1) and (k + cols, k + cols + 1, k + 1); per cell row first
// all first triangles, then all second ones. int32 (2 (rows - 1)(cols - 1), 3). Counts are not
// checked: below two it is empty.
cv::Mat grid_triangles(int rows, int cols);

// grid_triangles for vertex counts; fewer than two rows or columns (columns tested first) is a
// RuntimeError "cols or rows must be greater than 1".
cv::Mat surface_indices(int nrow, int ncol);

// The map resized bilinearly to nrow x ncol (always resized), laid over x from x_range[0] to
// x_range[1] along the columns and y from y_range[0] to y_range[1] along the rows: vertex
// (i, j) = (x[j], y[i], z[i][j]) at row i ncol + j. float32 (nrow ncol, 3).
cv::Mat surface_vertexes(const cv::Mat& zmap, std::array<double, 2> x_range,
                         std::array<double, 2> y_range, int nrow = 100, int ncol = 100);

// Rows (phi, theta, t) onto the ellipsoid of revolution with semi-axis a along y and b across,
// moved t along the outward normal: r = (b + a t / D) sin theta, D = sqrt(a^2 sin^2 + b^2 cos^2),
// x = -r cos phi, y = (a + b t / D) cos theta, z = r sin phi. Computed in the precision of the
// points (float32 or float64), stored as float32 of the same shape.
cv::Mat ellipse_param_func(const cv::Mat& points, double a, double b);

struct EllipseRestGeometry {
    cv::Mat vertices;  // (rows * cols) x 3 float32, row-major over the grid
    cv::Mat normals;   // same shape: unit normals pointing away from the ellipsoid's interior
};

// `ellipse_size` = (b, a): b the radius of the circular cross-section, a the semi-axis along y.
// Row i samples theta over theta_range, column j phi over phi_range; `grid_size` is (cols, rows),
// each at least 2 (ValueError "cols or rows must be greater than 1"). `init_zmap` (any 2-D
// array, resized bilinearly to the grid) holds the rest offsets along the normal; empty means
// zeros. The same as surface_vertexes over (phi, theta), ellipse_param_func and compute_normals
// over surface_indices.
EllipseRestGeometry ellipse_rest_geometry(std::array<double, 2> ellipse_size,
                                          std::array<double, 2> theta_range, cv::Size grid_size,
                                          const cv::Mat& init_zmap = cv::Mat(),
                                          std::array<double, 2> phi_range = {0.0, CV_PI});

}  // namespace tavex
