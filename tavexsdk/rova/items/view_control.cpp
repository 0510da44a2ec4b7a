/*
 * Turns pointer input into Camera orbit, pan and field-of-view changes. pressCamera fills a
 * DragState with the press point, the last point and the view matrix at the press, and each later
 * dragCamera reads and updates it.
 */
#include "rova/items/view_control.h"

#include <cmath>

#include "rova/items/camera.h"

namespace rova {

void pressCamera(DragState& state, const Camera& camera, double x, double y) {
    state.press_pos = {x, y};
    state.last_pos = {x, y};
    state.cam_pressed_matrix = camera.get_view_matrix();
}

void dragCamera(DragState& state, Camera& camera, double x, double y, DragButton button, bool ctrl,
                bool shift, bool alt) {
    // All three fields are set only by pressCamera, so a move before any press does nothing.
    if (!state.last_pos || !state.press_pos || !state.cam_pressed_matrix) return;
    Matrix4x4 base = camera.get_view_matrix();
    double dx = x - (*state.last_pos)[0], dy = y - (*state.last_pos)[1];
    state.last_pos = {x, y};
    // Shift measures from the press, starts from the press matrix and zeroes the smaller delta: a
    // press at (100, 100) and the pointer at (130, 110) give dx 30 and dy 0.
    if (shift && !alt) {
        base = *state.cam_pressed_matrix;
        dx = x - (*state.press_pos)[0];
        dy = y - (*state.press_pos)[1];
        if (std::abs(dx) > std::abs(dy))
            dy = 0.0;
        else
            dx = 0.0;
    }
    if (ctrl) {
        dx *= 0.1;
        dy *= 0.1;
    }
    const double roll = alt ? dx / 5.0 : 0.0;
    if (button == DragButton::Left) {
        if (alt)
            camera.orbit(0.0, 0.0, roll, base);
        else
            camera.orbit(dy, dx, 0.0, base);
    } else if (button == DragButton::Middle) {
        // dy is negated because host y grows downward.
        camera.pan(dx, -dy, 0.0, 0.001, base);
    }
}

void wheelCamera(Camera& camera, double delta, bool ctrl) {
    if (ctrl)
        camera.set_fov(camera.fov() * std::pow(0.999, delta));
    else
        camera.pan(0.0, 0.0, delta, 0.001);
}

}  // namespace rova
