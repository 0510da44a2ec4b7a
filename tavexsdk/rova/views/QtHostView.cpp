/*
 * Implements the Qt-free part of the two Qt scene views. It builds the default camera and stores
 * the background colour as floats. Item changes are guarded by the write side of rw_lock and
 * refused during a paint. GPU objects tied to the current context are freed, and mouse and wheel
 * input goes to the shared camera controls together with the drag state.
 */
#include "rova/views/QtHostView.h"

#include <cmath>
#include <numbers>

#include "rova/items/MeshData.h"
#include "rova/items/camera.h"
#include "rova/items/glcontext.h"
#include "utils/errors.h"

namespace rova {

QtHostView::QtHostView(const std::array<double, 4>& bg)
    : _camera(
          Camera::create({.eye = {0, 0, 10}, .center = {0, 0, 0}, .up = {0, 1, 0}, .fov = 45})) {
    bg_color = {static_cast<float>(bg[0]), static_cast<float>(bg[1]), static_cast<float>(bg[2]),
                static_cast<float>(bg[3])};
}

QtHostView::~QtHostView() = default;

void QtHostView::requireNotPainting() const {
    // A write lock taken here would wait on the read side this same thread already holds for the
    // paint.
    if (paintingHere())
        throw tavex::RuntimeError(
            "the view's items cannot change from inside its paint (the paint holds its lock)");
}

void QtHostView::addItem(const ItemPtr& item) {
    requireNotPainting();
    const tavex::ReadWriteLock::WriteGuard hold(rw_lock);
    HostView::addItem(item);
}

void QtHostView::removeItem(const ItemPtr& item) {
    requireNotPainting();
    const tavex::ReadWriteLock::WriteGuard hold(rw_lock);
    HostView::removeItem(item);
}

void QtHostView::clear() {
    requireNotPainting();
    const tavex::ReadWriteLock::WriteGuard hold(rw_lock);
    HostView::clear();
}

void QtHostView::setBackgroundColor(const tavex::NdArray& color) {
    const std::optional<tavex::NdArray> rows = make_color(color);
    // Only the first four flat values are read, so fewer than four are rejected before at_flat is
    // reached.
    if (!rows || rows->size() < 4) throw tavex::ValueError("an empty colour has no first row");
    for (std::size_t i = 0; i < 4; ++i) bg_color[i] = static_cast<float>(rows->at_flat(i));
}

void QtHostView::setBackgroundColor(const std::vector<double>& color) {
    // The list becomes a one-axis array of its own length.
    setBackgroundColor(
        tavex::NdArray::from_vector<double>({static_cast<int64_t>(color.size())}, color));
}

std::array<int, 4> QtHostView::getViewport() const { return {0, 0, deviceWidth(), deviceHeight()}; }

double QtHostView::pixelSize(const Vec3d& pos) {
    const Vec3d p = _camera->get_view_matrix() * pos;
    const int height = deviceHeight();
    if (height == 0) throw tavex::ZeroDivisionError("float division by zero");
    // e.g. a point 10 units ahead, field of view 45 and height 600: 10 * 2 * tan(22.5°) / 600 ≈
    // 0.0138; a point behind the eye gives 0.
    return std::max(-p[2], 0.0) * 2.0 * std::tan(0.5 * _camera->fov() * std::numbers::pi / 180.0) /
           height;
}

void QtHostView::releaseItemsOfCurrentContext() {
    const void* context = currentContextId();
    // With no context current no item can match, so nothing is freed.
    if (context == nullptr) return;
    // The read side suffices because the groups are walked but not changed.
    const tavex::ReadWriteLock::ReadGuard hold(rw_lock);
    for (const RenderGroup* group : {&item_group, &light_group}) {
        for (const auto& item : group->recursiveItems()) {
            // Items initialised in another context keep their objects.
            if (item->glContext() == context) item->delete_();
        }
    }
}

void QtHostView::onPress(double x, double y) { pressCamera(drag, *_camera, x, y); }

void QtHostView::onMove(double x, double y, DragButton button, bool ctrl, bool shift, bool alt) {
    dragCamera(drag, *_camera, x, y, button, ctrl, shift, alt);
}

void QtHostView::onWheel(double delta, bool ctrl) { wheelCamera(*_camera, delta, ctrl); }

}  // namespace rova
