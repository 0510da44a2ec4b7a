// The kit's classes that peers and runtime files exchange as pickled objects: the module of the
// enumerations, and the class paths and fields of the configuration records. With the
// enumerations they make a small library of their own, so that a program that only decodes
// payloads (the `ambra` console tool) need not load the sensor stack.
#pragma once

#include <string>
#include <vector>

#include "tavexInterface/sensorEnum.h"

namespace tavex {

namespace runtime_classes {

inline const std::string kEnumModule = "tavexsdk.tavexInterface.sensorEnum.";
inline const std::string kConfigManager = "tavexsdk.tavexInterface.configManager.ConfigManager";
inline const std::string kSensorConfig = "tavexsdk.tavexInterface.configManager.SensorConfig";
inline const std::string kInferConfig = "tavexsdk.tavexInterface.configManager.InferConfig";
inline const std::string kMarkerConfig = "tavexsdk.tavexInfer.markerConfig.MarkerConfig";
inline const std::string kRectifyConfig = "tavexsdk.halo.rectifyConfig.RectifyConfig";

// Each record's fields in declaration order, the order the unpickler restores them in.
inline const std::vector<std::string> kConfigManagerFields{
    "kwargs", "infer_config", "sensor_config", "marker_config", "rectify_config", "config_ready"};
inline const std::vector<std::string> kSensorConfigFields{
    "serial_number",         "camera_id",     "ip_address",    "video_path", "connection_type",
    "sensor_type",           "camera_source", "width",         "height",     "default_raw_size",
    "force_calibrate_param", "has_marker",    "config_version"};
inline const std::vector<std::string> kInferConfigFields{
    "width", "height", "machine_type", "infer_type", "dag_type", "cache_from_remote"};
inline const std::vector<std::string> kMarkerConfigFields{
    "x0",      "y0", "dx", "dy", "theta", "ncol", "nrow", "width", "height", "lower_threshold",
    "min_area"};
inline const std::vector<std::string> kRectifyConfigFields{
    "width", "height", "rot", "trans_x", "trans_y", "base_grid", "scale", "padding"};

// The class path of one of the kit's enumerations ("...sensorEnum.OutputType").
template <KitEnum E>
std::string enum_path() {
    return kEnumModule + std::string(enum_type_name<E>());
}

}  // namespace runtime_classes

// Puts the kit's enumerations and configuration records on the unpickler's allow-list (once).
void allow_runtime_classes();

}  // namespace tavex
