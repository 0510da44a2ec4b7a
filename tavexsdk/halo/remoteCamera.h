// The camera of a sensor served by another computer. A sensor node there reads the sensor, computes
// the base outputs and publishes them; this camera owns a middleware node ("<serial>x") that calls
// the sensor node's service and subscribes to its topic (both named by the serial number), tells
// it which output types to publish, and hands the newest received mapping to the remote runner.
//
// Everything a sensor node sends is outside input: a mapping is checked (keys, array kinds, shapes
// and sizes) before any of it is kept, and one that fails the checks counts as no data.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "halo/camera.h"
#include "tavexInterface/sensorCache.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/value/value.h"

namespace tavex {

// ---- the data maps of the sensor node's topic ----

// What one received payload turned out to be.
struct RemoteMessage {
    enum class Kind { Data, Error, Refused };
    Kind kind = Kind::Refused;
    std::shared_ptr<SensorCache> data;  // Data: the checked outputs; marked when it held "Private"
    std::string reason;                 // Refused: what was wrong
};

// Reads a payload of the sensor node's topic. A mapping holding the text key "ERROR" is an error
// report. Otherwise every entry keyed by a base output type (one the remote runner takes from the
// sensor node, RemoteDAGRunner::_remote_types) must hold an array of that type's
// kind: images uint8 (h, w, 3); depth maps float (h, w); lattices 26 x 14 (x, y) pairs of finite
// numbers; marker centres n (x, y) pairs. Images and depth maps of the rectified size
// `rectify_size` when it is known, and no array beyond fixed bounds. Entries of other output
// types and other text keys are dropped; anything else refuses the whole mapping.
RemoteMessage read_remote_message(const Value& payload,
                                  const std::optional<cv::Size>& rectify_size);

// The mapping a sensor node publishes: each of `types` that `cache` holds as an array, keyed by
// its OutputType member.
Value remote_data_value(const SensorCache& cache, const std::vector<OutputType>& types);

// ---- the camera ----

class RemoteCamera : public Camera, public RemoteDataSource {
public:
    // Connects to the sensor node of `camera_serial` (its service must answer within 4 s), asks
    // it for the rectified size when options.rectify_size is given, and for a new reference.
    // TypeError "Camera serial number must be a string" without a serial number; RuntimeError
    // "Sensor service <serial> is not available" when the service does not answer (the node made
    // for it is shut down). `ip_address` is kept, not used: the node is found by its names.
    RemoteCamera(const std::optional<std::string>& camera_serial,
                 const std::optional<std::string>& ip_address, const CameraOptions& options = {});
    ~RemoteCamera() override;

    // Connects a new node to the sensor node of `serial_number` (text), after releasing the old
    // one. The output types asked for so far are asked of the new node too, and callbacks
    // registered on the camera go on being called for its error reports.
    void init(const CameraTarget& serial_number, std::optional<cv::Size> size = std::nullopt,
              std::optional<CameraSource> api = std::nullopt) override;
    // The rectified image of the newest mapping; (false, nullopt) when none came.
    FrameResult get_raw_frame() override;
    FrameResult get_frame() override { return get_raw_frame(); }
    Rectify& rectify() override { return *rectify_; }
    void set_diff_enabled(bool) override {}
    // Shuts the node down; harmless when called again.
    void release() override;
    void destroyFetchThread() override { release(); }

    // Callbacks run on the node's message thread for every error report of the sensor node.
    CallbackManager& _callback_manager() override { return *callbacks_; }
    // True until the sensor node first reported an error.
    bool _connected() const override;
    // Asks the sensor node for a new reference ("calibrate"); nothing without a node.
    void reset_reference() override;

    std::string_view class_name() const override { return "RemoteCamera"; }

    // The newest mapping (the same object until a newer one arrives), or nullptr. Reads begin at
    // least 10 ms apart. New output types are first asked of the sensor node, and then the first
    // mapping after that is awaited for up to 4 s; known ones are read without waiting.
    // AttributeError after release.
    std::shared_ptr<SensorCache> get_data(const std::vector<OutputType>& types) override;

    // The sensor node's runtime export (container bytes); nullopt when no reply came in 5 s.
    // TypeError for a reply that is no byte string; AttributeError after release.
    std::optional<std::string> export_runtime();

    const std::string& serial_number() const { return serial_number_; }
    const std::string& master_ip() const { return master_ip_; }
    // Every output type asked of the sensor node since construction.
    std::set<OutputType> types_from_remote() const;
    // The name of the camera's middleware node ("<serial>x"); empty after release.
    std::string node_name() const;

private:
    class DataNode;
    struct Shared;

    std::shared_ptr<DataNode> node() const;
    std::shared_ptr<DataNode> required_node(std::string_view what) const;

    std::string serial_number_;
    std::string master_ip_;
    std::optional<cv::Size> rectify_size_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<CallbackManager> callbacks_;
    std::shared_ptr<DataNode> data_node_;
    std::unique_ptr<VirtualRectify> rectify_;
};

}  // namespace tavex
