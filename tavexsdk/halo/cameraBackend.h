// Capture back ends: one way to reach a capture device whatever the operating system's capture
// interface, a registry that builds them by capture source, and the per-sensor-type capture
// property presets read from the camera parameter files.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "halo/avInput.h"
#include "halo/camera.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/value/value.h"

namespace tavex {

// A capture property by name, or by its position in the property table (negative positions count
// from the end).
using PropertyKey = std::variant<std::string, int>;

// Property name -> value, in the order the camera parameter file lists them.
using PropertyPreset = std::vector<std::pair<std::string, Value>>;

class CameraBackend {
public:
    // The ten capture properties a back end sets and gets, in their fixed order, with OpenCV's
    // capture property identifiers.
    static const std::array<std::pair<std::string_view, int>, 10>& _property_dict();
    // The OpenCV identifier of a property name; KeyError for any other name.
    static int property_id(std::string_view name);

    // The preset of a sensor type's camera file for "linux" or "win", as last read by any back end.
    static std::optional<PropertyPreset> param_preset(std::string_view platform,
                                                      std::string_view file_name);
    // The file names with a preset under `platform`, in the order they were first stored.
    static std::vector<std::string> param_preset_names(std::string_view platform);

    // Constructs and opens: the fields, then the sensor type's presets, then init. Back ends are
    // built only this way, so init always runs on the complete object.
    template <class T, class... Args>
    static std::unique_ptr<T> open(Args&&... args) {
        auto backend = std::make_unique<T>(std::forward<Args>(args)...);
        backend->read_cam_conf(backend->sensor_type());
        backend->init();
        return backend;
    }

    CameraBackend(int cam_id, cv::Size img_size, SensorType sensor_type);
    virtual ~CameraBackend();
    CameraBackend(const CameraBackend&) = delete;
    CameraBackend& operator=(const CameraBackend&) = delete;

    // Reads the presets of every camera file in the halo config folder whose name equals the type's
    // name ignoring case, storing them under the file's own name.
    void read_cam_conf(const SensorType& sensor_type);
    // Opens the device and applies the preset.
    virtual void init() = 0;
    // One frame through the read protocol: preRead, _read, then postRead may turn the flag to false
    // (the frame read is still returned).
    FrameResult read();
    virtual FrameResult _read() = 0;
    virtual void preRead() {}
    virtual bool postRead(bool ret) { return ret; }
    // Numbers are taken as they are, texts are read as decimal numbers.
    virtual void setProperty(const std::string& name, const Value& value) = 0;
    virtual double getProperty(const PropertyKey& name) = 0;
    // Closes the device. A back end is never reopened.
    virtual void release() = 0;

    const SensorType& sensor_type() const { return sensor_type_; }
    int cam_id() const { return cam_id_; }
    cv::Size img_size() const { return img_size_; }
    double timeOut() const { return time_out_; }

protected:
    SensorType sensor_type_;
    int cam_id_;
    cv::Size img_size_;
    double time_out_ = 0.5;  // seconds; only DirectShow reads use it
};

// Builds back ends by capture source.
class CameraBackendFactory {
public:
    using Maker = std::function<std::unique_ptr<CameraBackend>(int cam_id, cv::Size img_size,
                                                               const SensorType& sensor_type)>;

    // Registers (or replaces, silently) the maker of a source.
    static void register_backend(CameraSource api, Maker maker);
    template <class T>
    static void register_backend(CameraSource api) {
        register_backend(api, [](int cam_id, cv::Size img_size, const SensorType& sensor_type) {
            return std::unique_ptr<CameraBackend>(
                CameraBackend::open<T>(cam_id, img_size, sensor_type));
        });
    }
    // The registered sources in registration order: CV2_DSHOW, CV2_MSMF, CV2_V4L2, AV_V4L2.
    static std::vector<CameraSource> list_backends();
    // A new open back end; ValueError "Backend CameraSource.X is not registered." for a source
    // without one. Errors of the construction pass unchanged.
    static std::unique_ptr<CameraBackend> create(CameraSource api, int cam_id, cv::Size img_size,
                                                 const SensorType& sensor_type);
};

// Capture through OpenCV's video capture: open with the requested size, apply the preset, read,
// get and set the named properties.
class CV2ApiBackend : public CameraBackend {
public:
    using CameraBackend::CameraBackend;

    FrameResult _read() override;
    void setProperty(const std::string& name, const Value& value) override;
    double getProperty(const PropertyKey& name) override;
    void init() override;
    void release() override;

    virtual CameraSource api() const = 0;

protected:
    // "win" for the Windows sources, "linux" for the V4L2 ones.
    std::string_view platform_key() const;
    // The device operations, one place each, so that the logic above is testable off-device.
    virtual void open_capture(int cap_api);
    virtual bool capture_read(cv::Mat& frame) { return capture_.read(frame); }
    virtual bool capture_set(int property, double value) { return capture_.set(property, value); }
    virtual double capture_get(int property) { return capture_.get(property); }
    virtual void capture_release() { capture_.release(); }

    cv::VideoCapture capture_;
};

// DirectShow: a read slower than timeOut() seconds counts as failed.
class WinCV2DSHOWBackend : public CV2ApiBackend {
public:
    using CV2ApiBackend::CV2ApiBackend;
    static constexpr CameraSource kApi = CameraSource::CV2_DSHOW;
    CameraSource api() const override { return kApi; }

    void preRead() override;
    bool postRead(bool ret) override;

    // Steady-clock seconds at which the current read began.
    double t0() const { return t0_; }

protected:
    double t0_ = 0;
};

// Media Foundation: the preset goes through DirectShow, frames through Media Foundation, with no
// read time-out.
class WinCV2MSMFBackend : public WinCV2DSHOWBackend {
public:
    using WinCV2DSHOWBackend::WinCV2DSHOWBackend;
    static constexpr CameraSource kApi = CameraSource::CV2_MSMF;
    CameraSource api() const override { return kApi; }

    void init() override;
    bool postRead(bool ret) override { return ret; }
};

class LinuxCV2V4L2Backend : public CV2ApiBackend {
public:
    using CV2ApiBackend::CV2ApiBackend;
    static constexpr CameraSource kApi = CameraSource::CV2_V4L2;
    CameraSource api() const override { return kApi; }
};

// V4L2 through FFmpeg: the OpenCV capture applies the preset and is closed, a child process probes
// the device, then FFmpeg reads it asking for Motion-JPEG and decodes every frame itself.
class LinuxAVBackend : public LinuxCV2V4L2Backend {
public:
    static constexpr CameraSource kApi = CameraSource::AV_V4L2;

    // How long init() waits for the probe's report.
    static constexpr double kProbeTimeout = 3.0;

    // Reads /dev/video<cam_id>.
    LinuxAVBackend(int cam_id, cv::Size img_size, SensorType sensor_type);
    // Reads `source` instead (a Motion-JPEG file, for instance) through the same steps, its probe
    // given `probe_timeout_sec` (a test on a busy machine gives it longer).
    LinuxAVBackend(int cam_id, cv::Size img_size, SensorType sensor_type, AvSource source,
                   double probe_timeout_sec = kProbeTimeout);
    ~LinuxAVBackend() override;

    CameraSource api() const override { return kApi; }
    void init() override;
    FrameResult _read() override;
    // Always fails: the FFmpeg input has no property access.
    double getProperty(const PropertyKey& name) override;
    // Works while init applies the preset; fails once the FFmpeg input is open.
    void setProperty(const std::string& name, const Value& value) override;
    void release() override;

    const AvSource& source() const { return source_; }
    // Whether the input was opened without options after the Motion-JPEG open failed.
    bool opened_without_options() const { return fallback_; }

private:
    AvSource source_;
    double probe_timeout_sec_;
    std::unique_ptr<AvInput> input_;
    bool fallback_ = false;
};

}  // namespace tavex
