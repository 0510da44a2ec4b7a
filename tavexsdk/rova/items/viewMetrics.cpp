#include "rova/items/viewMetrics.h"

#include "rova/HostView.h"

namespace rova {

const ViewMetrics& viewMetrics(const HostView* view) {
    if (view == nullptr) throw tavex::RuntimeError("the item is in no view");
    const auto* metrics = dynamic_cast<const ViewMetrics*>(view);
    if (metrics == nullptr)
        throw tavex::AttributeError("this view has no attribute 'deviceRatio'");
    return *metrics;
}

}  // namespace rova
