// Builds a sensor's camera from its configuration: the local rectifying camera, the replaying
// virtual camera or the remote camera, by connection type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "halo/camera.h"
#include "tavexInterface/sensorEnum.h"

namespace tavex {

class ConfigManager;

// What the factory reads of a sensor's configuration.
struct CameraRequest {
    std::optional<ConnectionType> connection_type{};
    std::optional<int> camera_id{};
    std::optional<std::string> video_path{};
    std::optional<std::string> serial_number{};
    std::optional<std::string> ip_address{};
    CameraOptions options{};
};

class CameraFactory {
public:
    // Makes the remote camera in place of RemoteCamera (tests install stand-ins).
    using RemoteCameraMaker = std::function<std::shared_ptr<Camera>(
        const std::optional<std::string>& serial_number,
        const std::optional<std::string>& ip_address, const CameraOptions& options)>;

    // The camera for the manager's sensor configuration; nothing for a solver sensor. Errors of
    // the camera's construction pass unchanged.
    static std::shared_ptr<Camera> create(const ConfigManager& config_manager);
    static std::shared_ptr<Camera> create(const CameraRequest& request);

    // What create reads of a manager: its sensor record's connection, index, path, serial number,
    // address, capture source and type; the raw size only when its height is set (not 0), the
    // rectified size likewise.
    static CameraRequest request_of(const ConfigManager& config_manager);

    // Installs (or, with an empty function, removes, so that RemoteCamera is made again) the
    // remote camera's maker; returns the old one.
    static RemoteCameraMaker set_remote_camera_maker(RemoteCameraMaker maker);
};

}  // namespace tavex
