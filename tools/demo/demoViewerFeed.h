// One tick of the demo viewer on a sensor: fetch the outputs, hand them to the viewer's data
// setters and to its 2-D panel. Shared by the demo viewer program, its test and its benchmark.
#pragma once

#include <variant>
#include <vector>

#include "halo/widgets/widgets.h"
#include "tavexInterface/TavexSensor.h"

namespace tavex::demo {

// The outputs one tick asks for, in this order.
inline const std::vector<OutputType>& viewer_request() {
    static const std::vector<OutputType> request{
        OutputType::Rectify, OutputType::Depth,          OutputType::Marker3D,
        OutputType::Force,   OutputType::ForceResultant, OutputType::Mesh3DInit};
    return request;
}

// A sensor value as an array: a list of numbers as 1-D, an image's channels as its last axis.
inline NdArray as_array(const SensorValue& value) {
    if (const auto* numbers = std::get_if<std::vector<double>>(&value)) {
        return NdArray::from_vector<double>({static_cast<int64_t>(numbers->size())}, *numbers);
    }
    return NdArray::from_mat(value_mat(value));
}

// Fetches one frame's outputs and shows them; returns them (in viewer_request() order).
inline std::vector<SensorValue> feed_viewer(SensorAccess& sensor, ExampleView& view) {
    std::vector<SensorValue> v = sensor.selectSensorInfo(viewer_request());
    view.setDepth(value_mat(v[1]));
    view.setMarker(as_array(v[2]));
    view.setForceFlow(as_array(v[3]), as_array(v[4]), as_array(v[5]));
    if (view._view2d) {
        view._view2d->setData(OutputType::Rectify, value_mat(v[0]));
        view._view2d->setData(OutputType::Depth, value_mat(v[1]));
    }
    return v;
}

}  // namespace tavex::demo
