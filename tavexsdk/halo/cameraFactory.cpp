/*
 * Turns the configuration into a camera: request_of collects the sensor and rectify settings into
 * a CameraRequest, and create picks the camera class by connection type. Remote cameras come from
 * a replaceable maker held in a mutex-guarded slot, falling back to RemoteCamera when the slot is
 * empty.
 */
#include "halo/cameraFactory.h"

#include <mutex>

#include "halo/realCamera.h"
#include "halo/remoteCamera.h"
#include "halo/virtualCamera.h"
#include "tavexInterface/configManager.h"
#include "utils/errors.h"

namespace tavex {

namespace {

struct RemoteSlot {
    std::mutex mutex;
    CameraFactory::RemoteCameraMaker maker;
};

RemoteSlot& remote_slot() {
    static RemoteSlot slot;
    return slot;
}

}  // namespace

// Returns the previous maker, so a caller can put it back; installing an empty maker brings back
// the default RemoteCamera.
CameraFactory::RemoteCameraMaker CameraFactory::set_remote_camera_maker(RemoteCameraMaker maker) {
    RemoteSlot& slot = remote_slot();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.maker, std::move(maker));
}

CameraRequest CameraFactory::request_of(const ConfigManager& config_manager) {
    const SensorConfig& sensor = config_manager.sensor_config;
    CameraRequest request{.connection_type = sensor.connection_type,
                          .camera_id = sensor.camera_id,
                          .video_path = sensor.video_path,
                          .serial_number = sensor.serial_number,
                          .ip_address = sensor.ip_address};
    request.options.api = sensor.camera_source;
    request.options.sensor_type = sensor.sensor_type;
    // A missing height or a height of 0 leaves the raw size unset, whatever the width; a height
    // without a width is an error. For example, width 1280 with height 0 sets no size.
    if (sensor.height && *sensor.height != 0) {
        if (!sensor.width) throw ValueError("the raw width is missing beside its height");
        request.options.size = cv::Size(*sensor.width, *sensor.height);
    }
    const RectifyConfig& rectify = config_manager.rectify_config;
    // A rectify height of 0 leaves the rectified size unset.
    if (rectify.height != 0) request.options.rectify_size = cv::Size(rectify.width, rectify.height);
    return request;
}

std::shared_ptr<Camera> CameraFactory::create(const ConfigManager& config_manager) {
    return create(request_of(config_manager));
}

std::shared_ptr<Camera> CameraFactory::create(const CameraRequest& request) {
    // No connection type gives no camera; an enum value outside the three cases gives no camera
    // too.
    if (!request.connection_type) return nullptr;
    switch (*request.connection_type) {
        case ConnectionType::Local:
            if (!request.camera_id) throw ValueError("a local camera needs its camera_id");
            return std::make_shared<HaloCamera>(*request.camera_id, request.options);
        case ConnectionType::Virtual:
            if (!request.video_path) throw ValueError("a virtual camera needs its video_path");
            return std::make_shared<VirtualCamera>(*request.video_path, request.options);
        case ConnectionType::Remote: {
            RemoteCameraMaker maker;
            {
                RemoteSlot& slot = remote_slot();
                std::lock_guard lock(slot.mutex);
                // Copied under the lock and called after it is released, so a maker may replace
                // the slot while it runs.
                maker = slot.maker;
            }
            if (!maker) {
                return std::make_shared<RemoteCamera>(request.serial_number, request.ip_address,
                                                      request.options);
            }
            return maker(request.serial_number, request.ip_address, request.options);
        }
        default:
            return nullptr;
    }
}

}  // namespace tavex
