// The halo sensors' generated gel pad, as the tests expect it (worked out here, not read from the
// generators): a convex piece of a cylinder about an axis along y, of radius 180 / pi mm, 35 mm
// of arc long (35 degrees) and 20 mm wide (y from -10 to 10), whose middle faces 22 degrees above
// +x and the middle of whose base, 2 mm under the surface, is the point (10.9, 0, 28.65) mm.
// Millimetres, the force model's unit; the drawn item is in centimetres (divide by 10).
#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <numbers>

namespace tavex::testing::halo_pad {

inline constexpr double kRadius = 180 / std::numbers::pi;  // mm
inline constexpr double kThickness = 2.0;                  // mm
inline constexpr double kDeg = std::numbers::pi / 180;

// The outward unit normal at profile parameter t (0 at the top end, 1 at the bottom end): the
// top end faces 17.5 degrees higher than the middle, the bottom end 17.5 degrees lower.
inline cv::Vec3d normal(double t) {
    const double a = (22 + 17.5 - 35 * t) * kDeg;
    return {std::cos(a), 0, std::sin(a)};
}

// The cylinder's axis (its point at y = 0).
inline cv::Vec3d axis() { return cv::Vec3d(10.9, 0, 28.65) - (kRadius - kThickness) * normal(0.5); }

// The point at profile parameter t, `d` mm out along the normal from the surface, at y.
inline cv::Vec3d point(double t, double d = 0, double y = 0) {
    return axis() + (kRadius + d) * normal(t) + cv::Vec3d(0, y, 0);
}

// Distance from the axis in the x-z plane.
inline double axis_distance(const cv::Vec3d& p) {
    return std::hypot(p[0] - axis()[0], p[2] - axis()[2]);
}

}  // namespace tavex::testing::halo_pad
