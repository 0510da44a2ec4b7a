// What size-aware items ask of the view that shows them, beyond HostView: its aspect ratio, its
// size in device pixels and the world size of a device pixel. Views that offer these derive from
// ViewMetrics beside HostView; an item finds them with viewMetrics(item.view()). A host without an
// operation keeps the default, which raises AttributeError naming it (the window scene, for one,
// has no deviceRatio).
#pragma once

#include <string>

#include "rova/transform3d.h"
#include "utils/errors.h"

namespace rova {

class HostView;

class ViewMetrics {
public:
    virtual ~ViewMetrics() = default;

    // The view's height divided by its width (logical size). ZeroDivisionError for zero width.
    virtual double deviceRatio() const { throw missing("deviceRatio"); }
    // The view's size in device pixels.
    virtual int deviceWidth() const { throw missing("deviceWidth"); }
    virtual int deviceHeight() const { throw missing("deviceHeight"); }
    // The world size of one device pixel at the world point `pos` for the view's camera; 0 on or
    // behind the camera plane.
    virtual double pixelSize(const Vec3d& pos) const {
        (void)pos;
        throw missing("pixelSize");
    }

protected:
    static tavex::AttributeError missing(const std::string& name) {
        return tavex::AttributeError("this view has no attribute '" + name + "'");
    }
};

// The metrics of `view`: its own ViewMetrics operations when it derives from ViewMetrics, else
// the size operations every HostView declares (the Qt views implement those; the others answer
// AttributeError). RuntimeError when there is no view.
class HostViewMetrics final : public ViewMetrics {
public:
    explicit HostViewMetrics(const HostView* view);
    double deviceRatio() const override;
    int deviceWidth() const override;
    int deviceHeight() const override;
    double pixelSize(const Vec3d& pos) const override;

private:
    const HostView* view_;
    const ViewMetrics* own_;
};
HostViewMetrics viewMetrics(const HostView* view);

}  // namespace rova
