// The public sensor object: opens one tactile sensor (a local camera, a replayed recording or a
// remote peer), hands output requests to its processing graph, calibrates, loads and saves its
// configuration, records, exports a runtime and releases everything. SensorSolver is the
// camera-less variant built from an exported runtime.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tavexInterface/dataRecorder.h"
#include "tavexInterface/sensorAccess.h"
#include "tavexInterface/sensorCache.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/value/value.h"

namespace tavex {

class Camera;
class ConfigManager;
class DAGBase;
class FlowTracker;
class InferBase;
class SerialMap;
class SensorSolver;
namespace fem {
class FemModel;
}

// The arguments of Sensor::create, in their order, with their defaults.
struct SensorOptions {
    // A camera index or a serial number; nullopt (with a video_path) replays a recording.
    std::optional<std::variant<int, std::string>> cam_id = 0;
    std::optional<std::filesystem::path> config_path{};
    bool use_gpu = true;
    std::optional<CameraSource> api{};        // deprecated; passed on as the camera source
    std::array<int, 2> infer_size{144, 240};  // (width, height) of the network input
    bool check_serial = true;
    std::optional<std::array<int, 2>> rectify_size{};
    std::optional<std::string> ip_address{};
    std::optional<std::string> video_path{};
    std::optional<std::array<std::optional<int>, 2>> raw_size{};
    std::optional<std::string> mac_addr{};  // replaces ip_address when given
    Value kwargs = Value::dict();           // further processing options (text keys)
};

// What a runtime export produced: the container bytes (binary export) or the file written.
struct RuntimeExport {
    bool ok = false;
    std::optional<std::string> bytes{};
    std::optional<std::filesystem::path> path{};
    explicit operator bool() const { return ok; }
};

struct LoadConfigOptions {
    std::optional<cv::Size> size{};     // raw frame size for the re-opened camera
    std::optional<CameraSource> api{};  // capture source for the re-opened camera
};

class Sensor : public SensorAccess,
               public RecordSource,
               public std::enable_shared_from_this<Sensor> {
public:
    using OutputType = tavex::OutputType;

    // Opens a sensor: a remote one when ip_address (or mac_addr) is given, else the local camera
    // cam_id, else (cam_id nullopt) a replay of video_path. TypeError for a further option named
    // like one of the arguments passed to the configuration. Always a plain Sensor.
    static std::shared_ptr<Sensor> create(SensorOptions options = {});
    // A solver from a runtime file; nullptr (after printing why) when it cannot be read.
    static std::shared_ptr<SensorSolver> createSolver(const std::filesystem::path& runtime_path);

    // Builds every part in order: recorder, camera, tracker and force model, engine, runner, then
    // the marker check. Prefer create(); the sensor must be owned by a shared_ptr.
    Sensor(std::shared_ptr<ConfigManager> config_manager, bool use_gpu = true);
    ~Sensor() override;
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // ---- requests ----
    // The values of the requested types, in request order, all from one frame.
    std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types) override;
    // One requested type: its value itself.
    SensorValue selectSensorInfo(OutputType type);
    // The rectified camera frame, without the graph; nullopt when the camera has none.
    std::optional<cv::Mat> getRectifyImage();
    // Rectify, Depth, Difference, Marker2D, Marker3D and Force from one request, keyed
    // "src_img", "diff_img", "depth_map", "marker", "marker_3d", "force" in this order. `image` is
    // accepted and not used: the outputs come from the sensor's current frame.
    std::vector<std::pair<std::string, SensorValue>> getAllSensorInfo(
        const std::optional<cv::Mat>& image = std::nullopt);

    // ---- drawing ----
    cv::Mat drawMarker(const cv::Mat& img, const cv::Mat& marker,
                       const cv::Scalar& color = cv::Scalar(3, 253, 253), int radius = 2,
                       int thickness = 2) const;
    cv::Mat drawMarkerMove(const cv::Mat& img) const;

    // ---- recording ----
    // Starts recording into the existing folder `path`; nothing when already recording. Without a
    // list, every output type the graph accepts (value below the TAVEX_OTVALUE bound) is recorded.
    void startSaveSensorInfo(const std::filesystem::path& path,
                             const std::optional<std::vector<OutputType>>& data_to_save);
    void stopSaveSensorInfo();
    bool isRecording() const;

    // ---- camera status ----
    void registerCallback(std::function<void()> callback);
    int getCameraID() const;
    bool getNetworkStatus() const;
    void detectMarker();

    // ---- calibration and configuration ----
    static std::optional<std::string> _camid_to_serial(int cam_id);
    // config_path / serial when it exists; otherwise prints "Cann't find config file for <serial>"
    // and gives nullopt (also for a serial number that is no plain file name).
    static std::optional<std::filesystem::path> extract_config(
        const std::filesystem::path& config_path, const std::string& serial_number);
    static SerialMap scanSerialNumber();

    Value fetchRectifyConfig() const;
    cv::Mat fetchRectifyMap() const;
    Value fetchMarkerConfig() const;
    // A new no-contact reference, and the force model re-based on it.
    virtual void resetReferenceImage() override;
    void calibrateSensor();
    void resetRectifyConfig(const Value& rectify_config);
    void resetMarkerConfig(const Value& config_dict);
    // Re-opens the local camera with another capture index (ValueError for other cameras).
    void resetCamera(int cam_id);
    // Reads a configuration file (nullopt: none) and re-applies the configuration: the rectifier
    // always, the camera re-opened only when it is local. ValueError "cannot read from config file
    // : <path>" when the file cannot be read; nothing changes then.
    void loadConfig(const std::optional<std::filesystem::path>& data,
                    const LoadConfigOptions& options = {});
    // Writes the configuration file: plain YAML for a ".yaml" name, else the encrypted JSON file.
    // Prints "Wrong save file path" and returns false on any failure.
    bool saveConfig(const std::filesystem::path& dst_path);
    // Read or write the configuration in the flash of a local sensor: release, flash, re-open.
    // A sensor without a local camera is refused (AttributeError) before anything is released.
    void readConfigFlash();
    void saveConfigFlash();

    // ---- runtime ----
    // The runtime (configuration and reference images) as container bytes (`binary`) or written
    // to save_dir/"runtime_<serial>". Failures print "Error occurs in export runtime config." and
    // give a result that is not ok.
    RuntimeExport exportRuntimeConfig(const std::filesystem::path& save_dir = ".",
                                      bool binary = false);
    // Replaces how a remote sensor's runtime bytes are fetched from its serving computer (the
    // remote camera's export_runtime) for tests; an empty function restores it.
    using RemoteRuntimeExporter = std::function<std::optional<std::string>(Camera& camera)>;
    static RemoteRuntimeExporter set_remote_runtime_exporter(RemoteRuntimeExporter exporter);

    // ---- life cycle ----
    // Stops recording, closes the camera and ends its fetch thread; harmless when repeated.
    virtual void release();
    // Scoped use: release() when the guard ends, also through an error.
    class [[nodiscard]] Scope {
    public:
        explicit Scope(std::shared_ptr<Sensor> sensor) : sensor_(std::move(sensor)) {}
        Scope(Scope&&) noexcept = default;
        Scope& operator=(Scope&&) = delete;
        ~Scope() {
            if (sensor_) sensor_->release();
        }
        Sensor* operator->() const { return sensor_.get(); }
        Sensor& operator*() const { return *sensor_; }

    private:
        std::shared_ptr<Sensor> sensor_;
    };
    Scope scope() { return Scope(shared_from_this()); }

    // ---- parts and properties (SensorAccess) ----
    ConfigManager* _config_manager() override { return config_manager_.get(); }
    Camera* _real_camera() override { return real_camera_.get(); }
    InferBase* _infer_engine() override { return infer_engine_.get(); }
    FlowTracker* _flow_tracker() override { return flow_tracker_.get(); }
    fem::FemModel* _fem() override { return fem_.get(); }
    DAGBase* _dag_runner() { return dag_runner_.get(); }
    // The runner as an owning handle for objects that outlive the caller's own reference, such as
    // an AutoRefresher: the runner calls back into the sensor, so the handle keeps both alive.
    std::shared_ptr<DAGBase> dag_runner_handle();
    DataRecorder* _data_recorder() { return data_recorder_.get(); }
    const ConfigManager& config() const { return *config_manager_; }

    cv::Size infer_size() const override;
    cv::Size rectify_size() const override;
    cv::Size grid_coord_size() const override;
    bool has_marker() const override;
    std::optional<SensorType> sensor_type() const override;
    bool config_ready() const override;
    bool using_cpu() const { return using_cpu_; }

    // ---- RecordSource ----
    std::vector<cv::Mat> recordRequest(const std::vector<OutputType>& types) override;
    std::string recordSerialNumber() const override;
    std::pair<int, int> recordMarkerShape() const override;

protected:
    // For the solver: sets the configuration only; the solver runs the remaining steps itself.
    struct SolverTag {};
    Sensor(SolverTag, std::shared_ptr<ConfigManager> config_manager);

    // Creates the camera, or re-opens the existing one with `cam_id`, then sets its rectifier
    // from the configuration with difference output off.
    void _initCamera(int cam_id = 0, std::optional<cv::Size> size = std::nullopt,
                     std::optional<CameraSource> api = std::nullopt);
    void _initFlowTrackerAndFem();
    void _initInferEngine(bool use_gpu);
    void _initDAGRunner();
    void set_using_cpu();

    // The camera; AttributeError naming `what` when the sensor has none.
    Camera& camera(std::string_view what) const;
    // Refuses flash operations unless the camera is local; returns its capture index.
    int local_camera_index(std::string_view what) const;
    // Output types a recording without a list asks for.
    std::vector<OutputType> default_record_types() const;

    std::shared_ptr<ConfigManager> config_manager_;
    std::unique_ptr<DataRecorder> data_recorder_;
    std::shared_ptr<Camera> real_camera_;
    std::shared_ptr<FlowTracker> flow_tracker_;
    std::shared_ptr<fem::FemModel> fem_;
    std::shared_ptr<InferBase> infer_engine_;
    std::shared_ptr<DAGBase> dag_runner_;
    bool using_cpu_ = false;
};

// A sensor without camera or recorder: computes outputs from rectified images handed in with each
// request, with the configuration and reference images of the sensor that exported the runtime.
class SensorSolver : public Sensor {
public:
    // `runtime`: the decoded runtime mapping ("ConfigManager", "ReferenceImage",
    // "ReferenceImageBinary"); KeyError for a missing entry.
    explicit SensorSolver(const Value& runtime);
    ~SensorSolver() override;

    // ValueError "'rectify_image' must be provided for solver": a solver needs an image.
    std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types) override;
    std::vector<SensorValue> selectSensorInfo(const std::vector<OutputType>& types,
                                              const std::optional<cv::Mat>& rectify_image);
    SensorValue selectSensorInfo(OutputType type, const std::optional<cv::Mat>& rectify_image);
    // The reference stays the runtime's; nothing to release.
    void resetReferenceImage() override {}
    void release() override {}
};

}  // namespace tavex
