/*
 * Adapts any HostView to ViewMetrics: the constructor checks once, by dynamic_cast, whether the
 * view also derives from ViewMetrics. Each query then goes to that implementation when it exists,
 * and otherwise to the HostView method of the same name.
 */
#include "rova/items/viewMetrics.h"

#include "rova/HostView.h"

namespace rova {

HostViewMetrics::HostViewMetrics(const HostView* view)
    : view_(view), own_(dynamic_cast<const ViewMetrics*>(view)) {
    // The cast above yields null for a null view, so running it before this check is harmless.
    if (view == nullptr) throw tavex::RuntimeError("the item is in no view");
}

double HostViewMetrics::deviceRatio() const {
    return own_ ? own_->deviceRatio() : view_->deviceRatio();
}
int HostViewMetrics::deviceWidth() const {
    return own_ ? own_->deviceWidth() : view_->deviceWidth();
}
int HostViewMetrics::deviceHeight() const {
    return own_ ? own_->deviceHeight() : view_->deviceHeight();
}
double HostViewMetrics::pixelSize(const Vec3d& pos) const {
    // The host's pixelSize is not const only because it may lock; it changes nothing.
    return own_ ? own_->pixelSize(pos) : const_cast<HostView*>(view_)->pixelSize(pos);
}

HostViewMetrics viewMetrics(const HostView* view) { return HostViewMetrics(view); }

}  // namespace rova
