// The local camera: a capture device read through a back end by one background fetch thread, which
// keeps the newest frames in a five-slot ring and reports connection changes; and the rectifying
// local camera built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "halo/camera.h"
#include "halo/cameraBackend.h"
#include "halo/transforms.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/value/value.h"

namespace tavex {

class CallbackManager;

#ifdef _WIN32
inline constexpr std::string_view PLATFORM = "WIN";
inline constexpr CameraSource DEFAULT_API = CameraSource::CV2_DSHOW;
#else
inline constexpr std::string_view PLATFORM = "LINUX";
inline constexpr CameraSource DEFAULT_API = CameraSource::CV2_V4L2;
#endif

// Suspends the calling thread for `seconds`: a one-shot high-resolution waitable timer on Windows,
// the ordinary sleep elsewhere.
void accurate_sleep(double seconds);
// The timer's relative due time for a sleep, in units of 100 ns (negative: relative to now).
std::int64_t waitable_timer_due_time(double seconds);

// Pacing of the fetch loop and of the readers, in seconds.
inline constexpr double kFetchPeriod = 0.016;
inline constexpr double kReadPeriod = 0.01;

class RealCamera : public Camera {
public:
    static constexpr std::string_view camera_mode = "default";

    ~RealCamera() override;

    // Takes the settings given, closes the old back end, opens a new one, reads the first frame (up
    // to three attempts) and makes sure a fetch thread runs. RuntimeError "[ERROR] Cannot open
    // camera <cam_id>" when no attempt gives a frame (the new back end stays open); ValueError for
    // a text that is no integer, before anything changes.
    void init(const CameraTarget& cam_id, std::optional<cv::Size> size = std::nullopt,
              std::optional<CameraSource> api = std::nullopt) override;
    // Opens a new back end from the current source, index, size and sensor type.
    void selectBackend();
    // The newest frame of the ring and whether there is one. Calls are paced at least 10 ms apart;
    // the call never waits for a new frame.
    FrameResult get_raw_frame() override;
    int id() const override;

    // Property access through the open back end; RuntimeError when none is open.
    double get_property(const PropertyKey& name);
    void set_property(const std::string& name, const Value& value);
    void set_properties(const std::vector<std::pair<std::string, Value>>& properties);
    std::vector<std::pair<std::string, double>> get_properties();

    // Closes the back end and empties the ring; the fetch thread keeps running and idles. Waits for
    // a read in progress. Harmless when already closed.
    void release() override;
    // Stops the fetch thread and waits for the pass in progress. RuntimeError when called on the
    // fetch thread itself (from a connection callback): the thread then ends after its pass.
    void destroyFetchThread() override;
    // Calls the registered callbacks on the calling thread.
    void informUINetworkStatus();

    CallbackManager& _callback_manager() override;
    bool _connected() const override;

    cv::Size size() const { return size_; }
    CameraSource api() const { return api_; }
    const SensorType& sensor_type() const { return sensor_type_; }
    bool disable_auto_wb() const { return disable_auto_wb_; }
    // Whether a fetch thread is running.
    bool fetching() const;

protected:
    // Opens camera `cam_id` at once (see init).
    explicit RealCamera(const CameraTarget& cam_id, const CameraOptions& options);

private:
    struct Core;
    void start_fetch_thread();
    void stop_fetch_thread();

    cv::Size size_;
    CameraSource api_;
    SensorType sensor_type_;
    bool disable_auto_wb_;
    std::atomic<std::int64_t> data_loop_time_ns_;  // steady clock, end of the last reader pacing
    // Everything the fetch thread touches; it holds its own reference, so a thread left to finish
    // alone never sees freed state.
    std::shared_ptr<Core> core_;
    std::thread fetch_img_thread_;
};

// The local camera of a sensor: raw frames rectified into the sensor's image (400 x 700 by default)
// through a marker-grid rectifier, optionally turned into a difference image against this camera's
// own reference.
class HaloCamera : public RealCamera {
public:
    // Opens camera `cam_id`. Any failure, of whatever kind, becomes RuntimeError "init camera
    // <cam_id> fail" with the cause nested in it; the camera is closed again by then.
    explicit HaloCamera(const CameraTarget& cam_id = 0, const CameraOptions& options = {});

    // The newest frame rectified, or its difference image while that output is on.
    FrameResult get_frame() override;
    // Turning the difference output on without a reference takes one first.
    void set_diff_enabled(bool enabled) override;
    bool diff_enabled() const { return diff_enabled_; }
    // Makes the newest rectified frame the reference, keeping the difference scale. Nothing
    // changes when there is no frame.
    void update_diff();

    Rectify& rectify() override { return rectify_; }
    const Diff& diff() const { return diff_; }
    Diff& diff() { return diff_; }

    std::string_view class_name() const override { return "HaloCamera"; }

    // The built-in source grid: 12 rows x 7 columns of raw-image (x, y) points, CV_32FC2.
    static cv::Mat builtin_grid();

private:
    Rectify rectify_;
    Diff diff_;
    std::atomic<bool> diff_enabled_{false};
};

}  // namespace tavex
