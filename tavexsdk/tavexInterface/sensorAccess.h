// What the processing graph, its nodes, the recorder and the auto-refresher read from a sensor.
// The sensor implements it; tests implement it with stand-in parts.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "tavexInterface/sensorCache.h"
#include "tavexInterface/sensorEnum.h"

namespace tavex {

class Camera;
class ConfigManager;
class FlowTracker;
class InferBase;
namespace fem {
class FemModel;
}

class SensorAccess {
public:
    virtual ~SensorAccess() = default;

    // The sensor's parts; nullptr where the sensor has none (no engine on a remote sensor, no
    // camera on a solver).
    virtual ConfigManager* _config_manager() = 0;
    virtual Camera* _real_camera() = 0;
    virtual InferBase* _infer_engine() = 0;
    virtual FlowTracker* _flow_tracker() = 0;
    virtual fem::FemModel* _fem() = 0;

    // Sizes are (width, height).
    virtual cv::Size infer_size() const = 0;
    virtual cv::Size rectify_size() const = 0;
    virtual cv::Size grid_coord_size() const = 0;
    virtual bool has_marker() const = 0;
    virtual std::optional<SensorType> sensor_type() const = 0;
    virtual bool config_ready() const = 0;

    // The sensor's own request and reference reset (a solver sensor replaces both): the values of
    // the requested types in request order, and a new reference frame.
    virtual std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types) = 0;
    virtual void resetReferenceImage() = 0;
};

}  // namespace tavex
