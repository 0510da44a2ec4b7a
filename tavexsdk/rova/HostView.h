// What an item asks of the view that shows it (GLGraphicsItem::view()): the view's reader-writer
// lock and its size. The Qt widget view, the Qt Quick view, the window scene and test hosts
// implement it; a host without an operation keeps the default, which raises AttributeError
// naming it (the window scene, for one, has no deviceRatio).
#pragma once

#include <string>

#include "rova/transform3d.h"
#include "utils/errors.h"
#include "utils/functions_containers.h"

namespace rova {

class HostView {
public:
    virtual ~HostView() = default;

    // Held for reading through every paint, for writing while items change.
    virtual tavex::ReadWriteLock& rw_lock() = 0;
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
    tavex::AttributeError missing(const std::string& name) const {
        return tavex::AttributeError("this view has no attribute '" + name + "'");
    }
};

}  // namespace rova
