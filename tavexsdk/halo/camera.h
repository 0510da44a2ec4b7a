// The camera interface that the sensor and the processing graph call, whichever camera a sensor
// holds: the local rectifying camera, the remote camera or the replaying virtual camera. Members a
// camera does not offer fail with AttributeError when used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <opencv2/core.hpp>

#include "halo/transforms.h"
#include "tavexInterface/sensorEnum.h"

namespace tavex {

class CallbackManager;

// What every frame read answers: whether there is a frame, and the BGR 8-bit image when there is.
using FrameResult = std::pair<bool, std::optional<cv::Mat>>;

// What `init` reopens a camera with: a camera index for a local camera (its decimal text is
// accepted too), a serial number for a remote one, a file path for a virtual one.
using CameraTarget = std::variant<int, std::string>;

// The settings the camera factory hands every camera; each camera takes what it uses.
struct CameraOptions {
    std::optional<CameraSource> api{};        // capture source of a local camera
    std::optional<SensorType> sensor_type{};  // selects the capture property presets
    std::optional<cv::Size> size{};           // raw capture size (width, height)
    std::optional<cv::Size> rectify_size{};   // rectified size, used by the remote camera
    bool disable_auto_wb = true;
};

class Camera {
public:
    virtual ~Camera() = default;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Reopens the camera's source; `size` and `api` are kept when not given.
    virtual void init(const CameraTarget& target, std::optional<cv::Size> size = std::nullopt,
                      std::optional<CameraSource> api = std::nullopt) = 0;
    // The newest frame as the source delivers it, before rectification.
    virtual FrameResult get_raw_frame() = 0;
    // The rectified frame (or its difference image where the camera offers one).
    virtual FrameResult get_frame() = 0;
    // The camera's rectifier; applying it to a raw frame gives what get_frame rectifies.
    virtual Rectify& rectify() = 0;
    virtual void set_diff_enabled(bool enabled) = 0;
    // Frees the source; harmless when called again.
    virtual void release() = 0;
    // Stops background acquisition; called after release when a sensor closes.
    virtual void destroyFetchThread() = 0;

    // Local camera only: the capture index.
    virtual int id() const;
    // Local and remote cameras: callbacks run on the camera's own thread on connection events.
    virtual CallbackManager& _callback_manager();
    virtual bool _connected() const;
    // Remote camera only: asks the serving computer for a new no-contact reference.
    virtual void reset_reference();

    // The class name, as used in messages ("HaloCamera").
    virtual std::string_view class_name() const = 0;

protected:
    Camera() = default;
    [[noreturn]] void no_attribute(std::string_view name) const;
};

// The rectifier of cameras whose frames arrive rectified: built and configured like any Rectify,
// but applying it returns the image itself, uncopied.
class VirtualRectify : public Rectify {
public:
    using Rectify::Rectify;
    cv::Mat operator()(const cv::Mat& img) const override { return img; }
};

}  // namespace tavex
