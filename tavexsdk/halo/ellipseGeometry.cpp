/*
 * Builds the rest mesh of an ellipsoid gel from a parameter grid. ellipse_rest_geometry checks the
 * grid and takes its triangles from surface_indices. It lays the offset map over (phi, theta) with
 * surface_vertexes, maps each (phi, theta, t) row onto the offset ellipsoid with
 * ellipse_param_func, and computes normals from those vertices and triangles. Every step orders
 * vertices row-major over the grid, which is what lets grid_triangles' indices address them.
 */
#include "halo/ellipseGeometry.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "halo/fem/femDetail.h"
#include "halo/kernels.h"
#include "utils/errors.h"

namespace tavex {

// For rows 2 and cols 3: R = 1 and C = 2. Cell (0,0) with k 0 gives (0,3,1) at row 0 and (3,4,1)
// at row 2; cell (0,1) with k 1 gives (1,4,2) at row 1 and (4,5,2) at row 3.
cv::Mat grid_triangles(int rows, int cols) {
    // Clamping at zero makes counts below two give an empty 0 x 3 matrix rather than a negative
    // size.
    const int R = std::max(rows - 1, 0), C = std::max(cols - 1, 0);
    cv::Mat faces(2 * R * C, 3, CV_32S);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            const int k = r * cols + c;
            *faces.ptr<cv::Vec3i>(2 * r * C + c) = cv::Vec3i(k, k + cols, k + 1);
            *faces.ptr<cv::Vec3i>(2 * r * C + C + c) = cv::Vec3i(k + cols, k + cols + 1, k + 1);
        }
    return faces;
}

cv::Mat surface_indices(int nrow, int ncol) {
    if (ncol <= 1 || nrow <= 1) throw RuntimeError("cols or rows must be greater than 1");
    return grid_triangles(nrow, ncol);
}

cv::Mat surface_vertexes(const cv::Mat& zmap, std::array<double, 2> x_range,
                         std::array<double, 2> y_range, int nrow, int ncol) {
    cv::Mat src, z;
    zmap.convertTo(src, CV_32F);
    // The resize runs even when the map already has nrow x ncol entries, in which case it only
    // copies.
    cv::resize(src, z, cv::Size(ncol, nrow), 0, 0, cv::INTER_LINEAR);
    const std::vector<float> x = fem::detail::linspace_f(x_range[0], x_range[1], ncol);
    const std::vector<float> y = fem::detail::linspace_f(y_range[0], y_range[1], nrow);
    cv::Mat v(nrow * ncol, 3, CV_32F);
    for (int i = 0; i < nrow; ++i)
        for (int j = 0; j < ncol; ++j) {
            float* p = v.ptr<float>(i * ncol + j);
            p[0] = x[static_cast<std::size_t>(j)];
            p[1] = y[static_cast<std::size_t>(i)];
            p[2] = z.at<float>(i, j);
        }
    return v;
}

namespace {

// Each row holds phi, theta and t. At theta 0, d is b, r is 0 and y is a + t (the pole). At theta
// pi/2 and phi 0, d is a, r is b + t, x is -(b + t) and y is 0.
template <class T>
void mapPoints(const cv::Mat& pts, cv::Mat& out, T a, T b) {
    for (int i = 0; i < pts.rows; ++i) {
        const T* p = pts.ptr<T>(i);
        const T st = std::sin(p[1]), ct = std::cos(p[1]);
        const T d = std::sqrt(a * a * st * st + b * b * ct * ct);
        const T r = (b + a * p[2] / d) * st;
        float* o = out.ptr<float>(i);
        o[0] = static_cast<float>(-r * std::cos(p[0]));
        o[1] = static_cast<float>((a + b * p[2] / d) * ct);
        o[2] = static_cast<float>(r * std::sin(p[0]));
    }
}

}  // namespace

cv::Mat ellipse_param_func(const cv::Mat& points, double a, double b) {
    // Reshaping to one channel lets both an N x 3 single-channel matrix and an N x 1 three-channel
    // one pass the column check.
    cv::Mat pts = points.reshape(1, points.rows);
    if (pts.cols != 3) throw ValueError("points must be rows of (phi, theta, t)");
    cv::Mat out(pts.rows, 3, CV_32F);
    // Float32 points are computed in float; any other depth, integers included, is widened to
    // float64 first.
    if (pts.depth() == CV_32F) {
        mapPoints<float>(pts, out, static_cast<float>(a), static_cast<float>(b));
    } else {
        cv::Mat wide;
        pts.convertTo(wide, CV_64F);
        mapPoints<double>(wide, out, a, b);
    }
    return out;
}

EllipseRestGeometry ellipse_rest_geometry(std::array<double, 2> ellipse_size,
                                          std::array<double, 2> theta_range, cv::Size grid_size,
                                          const cv::Mat& init_zmap,
                                          std::array<double, 2> phi_range) {
    const int cols = grid_size.width, rows = grid_size.height;
    // A bad grid is the caller's argument error here, not a failure of the builder.
    if (cols < 2 || rows < 2) throw ValueError("cols or rows must be greater than 1");
    const cv::Mat faces = surface_indices(rows, cols);
    if (!init_zmap.empty() && init_zmap.channels() != 1)
        throw ValueError("init_zmap must be a 2-D array");
    // Any given map size is accepted, because surface_vertexes resizes it to the grid.
    const cv::Mat zmap = init_zmap.empty() ? cv::Mat::zeros(rows, cols, CV_32F) : init_zmap;
    // Phi runs along the columns (x) and theta along the rows (y).
    const cv::Mat params = surface_vertexes(zmap, phi_range, theta_range, rows, cols);
    EllipseRestGeometry g;
    // ellipse_size holds (b, a), so the two are swapped here to pass (a, b).
    g.vertices = ellipse_param_func(params, ellipse_size[1], ellipse_size[0]);
    g.normals = compute_normals(g.vertices, faces);
    return g;
}

}  // namespace tavex
