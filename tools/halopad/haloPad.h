// The stand-in geometry of the halo sensors' gel pad ("Halo" and "HaloB"), shared by the
// generators of the finite-element data (tools/femdata, millimetres) and of the drawn model
// (tools/gelmodels, centimetres), so that the force model's nodes / 10 lie on the drawn gel.
//
// It is the layout the halo item's fixed constants are made for: the pad is a piece of a cylinder
// about an axis along y, convex outwards, 20 mm wide (y from -10 to 10) and 35 mm long along its
// profile, of radius 180 / pi mm (one millimetre of arc per degree, so 35 degrees of arc). Its
// middle faces 22 degrees above +x, the tilt the viewer takes out by turning the item, and the
// middle of its bonded base (2 mm under the surface) is the resultant's moment centre
// (10.9, 0, 28.65) mm. The profile then lies inside the item's inverse-mapping window
// (x 0 to 1.8 cm, z 1 to 5 cm); it runs from its top end (smallest x, profile parameter 0) down
// to its bottom end, x growing all the way, and its outward normals point away from the axis.
#pragma once

#include <array>
#include <cmath>
#include <numbers>

namespace tavex::halopad {

inline constexpr double kRadius = 180 / std::numbers::pi;  // mm, at the surface
inline constexpr double kLength = 35.0;                    // mm of arc along the profile
inline constexpr double kWidth = 20.0;                     // mm along y, centred on y = 0
inline constexpr double kThickness = 2.0;                  // mm from the surface to the base
inline constexpr double kFacing = 22.0;                    // degrees above +x, at the middle
inline constexpr std::array<double, 3> kBaseMiddle{10.9, 0, 28.65};  // mm

using Point = std::array<double, 3>;

// The point at arc length s (mm) from the top end, `depth` mm under the surface (towards the
// axis), at `y` mm across; s may run past the ends, depth past the base.
inline Point point(double s, double depth, double y) {
    const double facing = kFacing * std::numbers::pi / 180;
    // The top end (s = 0) faces half the arc's angle higher than the middle.
    const double angle = facing + (kLength / 2 - s) / kRadius;
    const double to_axis = kRadius - kThickness;
    const double ax = kBaseMiddle[0] - to_axis * std::cos(facing);
    const double az = kBaseMiddle[2] - to_axis * std::sin(facing);
    const double r = kRadius - depth;
    return {ax + r * std::cos(angle), y, az + r * std::sin(angle)};
}

}  // namespace tavex::halopad
