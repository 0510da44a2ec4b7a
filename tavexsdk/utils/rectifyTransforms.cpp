/*
 * Rotates and scales point sets about a pivot in the image plane. The point functions build 3 x 3
 * affine matrices, and one helper applies them in place to a float64 copy, read as a flat run of
 * two- or three-value groups. The lattice rotation works on its own in float32 and takes its pivot
 * from the lattice's own entries.
 */
#include "utils/rectifyTransforms.h"

#include <cmath>
#include <numbers>

#include "utils/errors.h"

namespace tavex {
namespace {

// Length of the last axis, reading one-channel Mats as arrays whose last dimension is the point.
int last_axis(const cv::Mat& points) {
    // A multi-channel Mat holds the point in its channels, so a CV_64FC2 lattice gives 2; an empty
    // one-channel Mat has no dimensions and gives 0, which the caller rejects.
    if (points.channels() > 1) return points.channels();
    return points.dims > 0 ? points.size[points.dims - 1] : 0;
}

// The products are formed in the order a row-vector matrix product forms them, so an angle of 0 or
// a scale of 1 returns the points bit for bit.
cv::Mat apply(const cv::Matx33d& m, const cv::Mat& points) {
    const int n = last_axis(points);
    if (n != 2 && n != 3) {
        throw ValueError("Invalid shape of points, should be (..., 3) or (..., 2)");
    }
    cv::Mat out;
    points.convertTo(out, CV_64F);
    out = out.isContinuous() ? out : out.clone();
    double* p = out.ptr<double>();
    // Number of points in the flat buffer: a 4 x 5 two-channel lattice gives 20 * 2 / 2 = 20, and
    // a one-channel 20 x 3 list gives 60 * 1 / 3 = 20.
    const std::size_t count = out.total() * out.channels() / n;
    for (std::size_t i = 0; i < count; ++i, p += n) {
        const double x = p[0], y = p[1];
        if (n == 3) {
            // w is never written back, so it stays as given, and with w = 0 the translation column
            // adds nothing.
            const double w = p[2];
            p[0] = m(0, 0) * x + m(0, 1) * y + m(0, 2) * w;
            p[1] = m(1, 0) * x + m(1, 1) * y + m(1, 2) * w;
        } else {
            p[0] = (x * m(0, 0) + y * m(0, 1)) + m(0, 2);
            p[1] = (x * m(1, 0) + y * m(1, 1)) + m(1, 2);
        }
    }
    return out;
}

}  // namespace

cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg) {
    const double theta = theta_deg * std::numbers::pi / 180;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // The last column is (x, y) minus R(x, y); at theta 0 it is (x - x) + y * 0 = 0, so no point
    // is moved.
    return cv::Matx33d(c, -s, (x - x * c) + y * s,  //
                       s, c, (y - x * s) - y * c,   //
                       0, 0, 1);
}

cv::Mat rotate_around_point(const cv::Mat& points, double x, double y, double theta_deg) {
    return apply(rotate_matrix_around_point(x, y, theta_deg), points);
}

cv::Mat scale_around_point(const cv::Mat& points, double x, double y, double scale) {
    // Example: x = 10 and scale 2 give a translation of 10 - 20 = -10, so the point 10 maps to 2 *
    // 10 - 10 = 10 and stays fixed.
    const cv::Matx33d m(scale, 0, x - scale * x,  //
                        0, scale, y - scale * y,  //
                        0, 0, 1);
    return apply(m, points);
}

cv::Mat rot_trans_grid(const cv::Mat& grid, double angle, double x, double y) {
    if (grid.channels() != 2 || grid.dims != 2) {
        throw ValueError("rot_trans_grid needs a rows x cols lattice of [x, y] points");
    }
    if (grid.rows < 4 || grid.cols < 7)
        throw IndexError("index 3 or 6 is out of bounds for the grid");
    cv::Mat copy;
    grid.convertTo(copy, CV_32F);
    const cv::Vec2f a = copy.at<cv::Vec2f>(3, 5);
    const cv::Vec2f b = copy.at<cv::Vec2f>(3, 6);
    // The centre is formed in single precision, like the lattice it comes from.
    const float centre_x = (a[0] + b[0]) / 2.0f;
    const float centre_y = (a[1] + b[1]) / 2.0f;
    // Example: entries (10, 20) and (20, 20) give centre (15, 20); with x = 1 and y = 0 the pivot
    // is (16, 20).
    const double pivot_x = centre_x + x;
    const double pivot_y = centre_y + y;

    const double theta = angle * std::numbers::pi / 180;
    const double c = std::cos(theta), s = std::sin(theta);
    cv::Mat result(copy.rows, copy.cols, CV_32FC2, cv::Scalar(0, 0));
    for (int i = 0; i < copy.rows; ++i) {
        for (int j = 0; j < copy.cols; ++j) {
            const cv::Vec2f g = copy.at<cv::Vec2f>(i, j);
            const double dx = g[0] - pivot_x;
            const double dy = g[1] - pivot_y;
            result.at<cv::Vec2f>(i, j) = cv::Vec2f(static_cast<float>(c * dx - s * dy + pivot_x),
                                                   static_cast<float>(s * dx + c * dy + pivot_y));
        }
    }
    return result;
}

}  // namespace tavex
