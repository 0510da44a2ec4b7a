// Camera control from pointer input, shared by the hosts of a scene (the Qt views and the window
// scene): a left drag orbits the camera about the world origin, a middle drag pans, and the
// hosts' wheel rules dolly or zoom. In a drag Control gives ten times finer steps, Shift locks the
// drag to its dominant axis measured from the press (recomputed from the view at the press) and
// Alt turns a left drag into a roll. Positions are in the host's pixels, y growing downward.
//
//   rova::DragState drag;
//   rova::pressCamera(drag, camera, x, y);                          // at a button press
//   rova::dragCamera(drag, camera, x, y, rova::DragButton::Left, ctrl, shift, alt);
#pragma once

#include <array>
#include <optional>

#include "rova/transform3d.h"

namespace rova {

class Camera;

struct DragState {
    std::optional<std::array<double, 2>> press_pos{};  // at the latest press
    std::optional<std::array<double, 2>> last_pos{};   // at the latest press or handled move
    std::optional<Matrix4x4> cam_pressed_matrix{};     // the view matrix at the latest press
};

enum class DragButton { None, Left, Middle };

// Records the press position and the camera's view matrix; the camera does not change.
void pressCamera(DragState& state, const Camera& camera, double x, double y);
// One move: last_pos follows the pointer whatever the button; with Left the camera orbits
// (dy, dx, 0) degrees per pixel (a roll of dx / 5 degrees with alt), with Middle it pans
// (dx, -dy, 0) at scale 0.001; None changes nothing more. A move before any press is ignored.
void dragCamera(DragState& state, Camera& camera, double x, double y, DragButton button, bool ctrl,
                bool shift, bool alt);

// The Qt views' wheel: with ctrl the field of view is multiplied by 0.999^delta (delta in eighths
// of a degree), otherwise the camera moves along its line of sight by pan(0, 0, delta, 0.001).
void wheelCamera(Camera& camera, double delta, bool ctrl);

}  // namespace rova
