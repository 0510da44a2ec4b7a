// The side the two Qt hosts of a scene share (the widget view GLViewWidget and the Qt Quick view
// QQuickGLView): their camera, the item operations under the write side of rw_lock, the pixel size
// and background colour, and the camera control of their mouse and wheel handlers. No Qt here.
#pragma once

#include <memory>
#include <optional>

#include "rova/HostView.h"
#include "rova/items/view_control.h"
#include "utils/value/ndarray.h"

namespace rova {

class QtHostView : public HostView {
public:
    ~QtHostView() override;

    // The view camera: eye (0, 0, 10) looking at the origin, up +y, field of view 45. It can be
    // changed through its own operations but never replaced.
    Camera& camera() const { return *_camera; }
    Camera& viewCamera() override { return *_camera; }

    // Each under the write side of rw_lock (one item at a time for addItems). Called from inside
    // a paint of this view (where the read side is held) they throw RuntimeError instead of
    // waiting for themselves.
    void addItem(const ItemPtr& item) override;
    void removeItem(const ItemPtr& item) override;
    void clear() override;

    // bg_color := the first row of make_color(color): 0..255 values scaled, alpha 1 added, half
    // precision. An empty colour: ValueError, bg_color unchanged.
    void setBackgroundColor(const tavex::NdArray& color);
    void setBackgroundColor(const std::vector<double>& color);
    // (0, 0, deviceWidth, deviceHeight).
    std::array<int, 4> getViewport() const;
    // max(-p.z, 0) * 2 tan(fov / 2) / deviceHeight with p = view * pos. ZeroDivisionError at a
    // device height of 0.
    double pixelSize(const Vec3d& pos = {0.0, 0.0, 0.0}) override;

    // Input state of the mouse handlers.
    DragState drag;

protected:
    QtHostView(const std::array<double, 4>& bg);
    // Frees the GPU objects of every item (and light) initialised in the context current now, so
    // that a context Qt makes anew (a reparented widget, a new scene graph) initialises them again.
    // Called with that context current, just before it goes.
    void releaseItemsOfCurrentContext();
    // The shared mouse and wheel handling, in the views' logical pixels.
    void onPress(double x, double y);
    void onMove(double x, double y, DragButton button, bool ctrl, bool shift, bool alt);
    void onWheel(double delta, bool ctrl);

    std::shared_ptr<Camera> _camera;

private:
    void requireNotPainting() const;
};

}  // namespace rova
