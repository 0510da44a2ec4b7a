/*
 * Implements the public tactile sensor and its camera-less solver variant. The full constructor
 * builds the parts in a fixed order (recorder, camera, flow tracker and force model, inference
 * engine, processing graph), then checks for markers. Every output request goes through the graph
 * runner, which also owns a recursive request lock. Resets, configuration changes and runtime
 * exports take that lock, so a recorder tick on its own thread never sees a half-applied change.
 * SensorSolver rebuilds the same pipeline from an exported runtime without camera or recorder and
 * seeds each request with a rectified image handed in by the caller.
 */
#include "tavexInterface/TavexSensor.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "halo/camera.h"
#include "halo/cameraFactory.h"
#include "halo/fem/fem.h"
#include "halo/remoteCamera.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/markerTracker.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/runtimeCodec.h"
#include "tavexInterface/scanTavexDevice.h"
#include "utils/callback_manager.h"
#include "utils/container.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/formats/yaml.h"
#include "utils/functions.h"
#include "utils/settings.h"

namespace tavex {

namespace fs = std::filesystem;

namespace {

// Function-local static, so the lock exists before first use no matter which translation unit
// calls in first; it guards only the exporter below.
std::mutex& remote_exporter_lock() {
    static std::mutex lock;
    return lock;
}

// The process-wide exporter shared by all sensors; it starts empty, which selects the remote
// camera's own export.
Sensor::RemoteRuntimeExporter& remote_exporter() {
    static Sensor::RemoteRuntimeExporter exporter;
    return exporter;
}

// The keyword names create passes to the configuration itself.
bool is_reserved_option(const std::string& name) {
    // A further option with one of these names would collide with a field create() already sets in
    // ConfigManagerOptions, so create() rejects it.
    static const std::vector<std::string> reserved{"cam_id",     "video_path",   "config_path",
                                                   "ip_address", "infer_size",   "rectify_size",
                                                   "raw_size",   "check_serial", "camera_api"};
    return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
}

// The image a recorder keeps of a value; other values give an empty Mat.
cv::Mat image_of(const SensorValue& value) {
    // A recorder stores only images: a Mat value is returned as is, and any other alternative
    // becomes an empty Mat so the result stays aligned with the requested types.
    if (const auto* m = std::get_if<cv::Mat>(&value)) return *m;
    return {};
}

}  // namespace

// ---- creation ----

std::shared_ptr<Sensor> Sensor::create(SensorOptions options) {
    // Every key is checked before any configuration is built, so a rejected call opens nothing.
    if (!options.kwargs.is_dict()) throw TypeError("further options must be a dict");
    for (const auto& [key, value] : options.kwargs.as_dict().items) {
        if (key.is_str() && is_reserved_option(key.as_str())) {
            throw TypeError("create() got multiple values for keyword argument '" + key.as_str() +
                            "'");
        }
    }
    // A MAC address is carried in the ip_address field, so passing both means the MAC address
    // wins.
    if (options.mac_addr) options.ip_address = options.mac_addr;

    ConfigManagerOptions config;
    if (options.cam_id) {
        // Both alternatives, index and serial text, are converted to CamId; a nullopt cam_id
        // leaves the configuration without one.
        config.cam_id = std::visit([](const auto& v) { return CamId(v); }, *options.cam_id);
    }
    config.video_path = options.video_path;
    config.config_path = options.config_path;
    config.ip_address = options.ip_address;
    // infer_size is stored as (width, height), so the default {144, 240} gives width 144 and
    // height 240.
    config.infer_size = SizePair{options.infer_size[0], options.infer_size[1]};
    if (options.rectify_size) {
        config.rectify_size = SizePair{(*options.rectify_size)[0], (*options.rectify_size)[1]};
    } else {
        config.rectify_size = std::nullopt;
    }
    // Either element of raw_size may itself be nullopt; the pair is forwarded unchanged.
    if (options.raw_size) config.raw_size = RawSize{(*options.raw_size)[0], (*options.raw_size)[1]};
    config.check_serial = options.check_serial;
    config.camera_api = options.api;
    config.kwargs = options.kwargs;
    // The manager is shared: the sensor and any parts that keep a pointer to it see the same
    // configuration.
    auto manager = std::make_shared<ConfigManager>(std::move(config));
    return std::make_shared<Sensor>(std::move(manager), options.use_gpu);
}

Sensor::Sensor(std::shared_ptr<ConfigManager> config_manager, bool use_gpu)
    : config_manager_(std::move(config_manager)) {
    if (!config_manager_) throw TypeError("a sensor needs its configuration");
    // Created before the try block, so release() in the handler can always stop it.
    data_recorder_ = std::make_unique<DataRecorder>(*this);
    // Order matters: _initCamera reads rectify_size(), the force model needs the tracker's grid,
    // detectMarker sends a request through the runner, and set_using_cpu reads the engine.
    try {
        _initCamera();
        _initFlowTrackerAndFem();
        _initInferEngine(use_gpu);
        _initDAGRunner();
        detectMarker();
        set_using_cpu();
    } catch (...) {
        // The destructor does not run for a half-built object: close what was opened, and let
        // the construction error, not a release error, reach the caller.
        try {
            Sensor::release();
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Leaves every part except the configuration null; data_recorder_ in particular is never created
// on this path.
Sensor::Sensor(SolverTag, std::shared_ptr<ConfigManager> config_manager)
    : config_manager_(std::move(config_manager)) {}

// Only std::exception is caught and printed, so a release failure does not escape the destructor
// through that route.
Sensor::~Sensor() {
    try {
        Sensor::release();
    } catch (const std::exception& e) {
        std::cerr << "Error while releasing the sensor: " << e.what() << std::endl;
    }
}

void Sensor::_initCamera(int cam_id, std::optional<cv::Size> size,
                         std::optional<CameraSource> api) {
    const ConfigManager& c = *config_manager_;
    // On first creation the cam_id, size and api arguments are not consulted; the request comes
    // entirely from the sensor configuration, and a size is set only when both width and height
    // are configured.
    if (!real_camera_) {
        CameraRequest request;
        request.connection_type = c.sensor_config.connection_type;
        request.camera_id = c.sensor_config.camera_id;
        request.video_path = c.sensor_config.video_path;
        request.serial_number = c.sensor_config.serial_number;
        request.ip_address = c.sensor_config.ip_address;
        request.options.api = c.sensor_config.camera_source;
        request.options.sensor_type = c.sensor_config.sensor_type;
        if (c.sensor_config.height && c.sensor_config.width) {
            request.options.size = cv::Size(*c.sensor_config.width, *c.sensor_config.height);
        }
        request.options.rectify_size = rectify_size();
        real_camera_ = CameraFactory::create(request);
        if (!real_camera_) throw AttributeError("'NoneType' object has no attribute 'rectify'");
    } else {
        // An existing camera object is re-initialised in place, so callbacks registered on it are
        // not lost by a new object.
        real_camera_->init(CameraTarget(cam_id), size, api);
    }
    // The rectifier is set on both paths, so a re-opened camera uses the current configuration;
    // difference output is switched off each time.
    real_camera_->rectify().set(c.calc_rectify_params());
    real_camera_->set_diff_enabled(false);
}

void Sensor::_initFlowTrackerAndFem() {
    // The sensor type names both the tracker and the force model, so a configuration without one
    // cannot go further.
    const std::optional<SensorType> type = sensor_type();
    if (!type) throw ValueError("Not supported sensor type: None");
    flow_tracker_ = std::make_shared<FlowTracker>(type->name(), grid_coord_size());
    // The force model is built on the tracker's initial lattice, which is why the tracker must
    // exist first.
    fem_ = fem::FemModel::create(type->name(), flow_tracker_->grid_init(), grid_coord_size());
}

void Sensor::_initInferEngine(bool use_gpu) {
    const ConfigManager& c = *config_manager_;
    // A remote sensor leaves infer_engine_ null; set_using_cpu then reports false.
    if (c.sensor_config.connection_type == ConnectionType::Remote) return;
    const std::optional<SensorType> type = sensor_type();
    if (!type) throw RuntimeError("cannot init infer engine.");
    InferFactoryConfig config{
        .sensor_type = *type,
        .width = c.infer_config.width,
        .height = c.infer_config.height,
        .infer_type = c.infer_config.infer_type.value_or(InferType::ONNX),
        .machine_type = c.infer_config.machine_type.value_or(MachineType::X86),
        .kwargs = c.kwargs};
    infer_engine_ = InferBase::create(config, use_gpu);
}

void Sensor::_initDAGRunner() { dag_runner_ = DAGManager::create(*this); }

void Sensor::set_using_cpu() {
    // An engine that cannot tell whether it runs on the CPU is counted as not using it.
    using_cpu_ = infer_engine_ ? infer_engine_->using_cpu().value_or(false) : false;
}

void Sensor::detectMarker() {
    SensorConfig& s = config_manager_->sensor_config;
    if (s.connection_type != ConnectionType::Remote &&
        s.connection_type != ConnectionType::Solver) {
        // Only sensors with a camera frame are probed; Remote and Solver sensors keep the
        // has_marker value from their configuration.
        const SensorValue markers = selectSensorInfo(OutputType::MarkerUnorder);
        // The sensor counts as marked when the unordered marker output has more than 100 rows: 120
        // detected markers give true, 80 give false.
        s.has_marker = value_mat(markers).rows > 100;
    }
    if (!s.has_marker) {
        std::cout << colorstr("yellow",
                              "Warning: This sensor does not have marker, some features may not "
                              "work properly.")
                  << std::endl;
    }
}

// ---- requests ----

std::vector<SensorValue> Sensor::selectSensorInfo(const std::vector<OutputType>& types) {
    return dag_runner_->selectSensorInfo(types);
}

SensorValue Sensor::selectSensorInfo(OutputType type) {
    std::vector<SensorValue> values = selectSensorInfo(std::vector<OutputType>{type});
    // at(0) throws std::out_of_range if the runner returns no value instead of reading past the
    // end.
    return std::move(values.at(0));
}

// Reads the camera directly: the second element of the frame pair is the rectified image.
std::optional<cv::Mat> Sensor::getRectifyImage() { return camera("get_frame").get_frame().second; }

std::vector<std::pair<std::string, SensorValue>> Sensor::getAllSensorInfo(
    const std::optional<cv::Mat>& /*image*/) {
    // One request, so all six values come from the same frame.
    std::vector<SensorValue> v =
        selectSensorInfo({OutputType::Rectify, OutputType::Depth, OutputType::Difference,
                          OutputType::Marker2D, OutputType::Marker3D, OutputType::Force});
    // The keys follow their own order, not the request order: diff_img takes index 2 (Difference)
    // and depth_map takes index 1 (Depth).
    return {{"src_img", std::move(v[0])},   {"diff_img", std::move(v[2])},
            {"depth_map", std::move(v[1])}, {"marker", std::move(v[3])},
            {"marker_3d", std::move(v[4])}, {"force", std::move(v[5])}};
}

cv::Mat Sensor::drawMarker(const cv::Mat& img, const cv::Mat& marker, const cv::Scalar& color,
                           int radius, int thickness) const {
    if (!flow_tracker_) throw AttributeError("'NoneType' object has no attribute 'draw_marker'");
    return flow_tracker_->draw_marker(img, marker, color, radius, thickness);
}

cv::Mat Sensor::drawMarkerMove(const cv::Mat& img) const {
    if (!flow_tracker_) throw AttributeError("'NoneType' object has no attribute 'draw_move'");
    return flow_tracker_->draw_move(img);
}

// ---- recording ----

std::vector<OutputType> Sensor::default_record_types() const {
    // Every member the graph accepts: a list of all members would include the internal ones,
    // which the graph refuses, and every tick would fail.
    std::vector<OutputType> types;
    for (OutputType t : enum_members<OutputType>()) {
        // enum_value(t) must be below the runner's bound and the runner must know the type; for
        // example a member past the bound is dropped even when the runner could find it.
        if (enum_value(t) < dag_runner_->_otvalue() && dag_runner_->_dict_of_find().find(t)) {
            types.push_back(t);
        }
    }
    return types;
}

void Sensor::startSaveSensorInfo(const fs::path& path,
                                 const std::optional<std::vector<OutputType>>& data_to_save) {
    if (!data_recorder_)
        throw AttributeError("'SensorSolver' object has no attribute '_data_recorder'");
    // A second start while recording is ignored, so the first path and type list stay in effect.
    if (data_recorder_->isRecording()) return;
    // The default list is computed at start time from the current runner.
    data_recorder_->startRecord(path, data_to_save ? *data_to_save : default_record_types());
}

void Sensor::stopSaveSensorInfo() {
    if (!data_recorder_)
        throw AttributeError("'SensorSolver' object has no attribute '_data_recorder'");
    data_recorder_->stopRecord();
}

// A sensor without recorder, such as a solver, simply reports false.
bool Sensor::isRecording() const { return data_recorder_ && data_recorder_->isRecording(); }

std::vector<cv::Mat> Sensor::recordRequest(const std::vector<OutputType>& types) {
    std::vector<cv::Mat> images;
    // Request order is kept, one image per requested type.
    for (const SensorValue& v : selectSensorInfo(types)) images.push_back(image_of(v));
    return images;
}

std::string Sensor::recordSerialNumber() const {
    // The text "None" stands in when the configuration has no serial number.
    return config_manager_->sensor_config.serial_number.value_or("None");
}

std::pair<int, int> Sensor::recordMarkerShape() const {
    // The shape of the Marker2D output, which is the tracker's lattice.
    if (flow_tracker_) return {flow_tracker_->grid_init().rows, flow_tracker_->grid_init().cols};
    return {config_manager_->marker_config.nrow, config_manager_->marker_config.ncol};
}

std::shared_ptr<DAGBase> Sensor::dag_runner_handle() {
    // A sensor without a runner yields an empty handle rather than an error.
    if (!dag_runner_) return nullptr;
    // shared_from_this needs the sensor to be owned by a shared_ptr already; otherwise it throws
    // std::bad_weak_ptr.
    auto both = std::make_shared<std::pair<std::shared_ptr<Sensor>, std::shared_ptr<DAGBase>>>(
        shared_from_this(), dag_runner_);
    // Aliasing constructor: the handle points to the runner but owns the pair, so the sensor and
    // runner live as long as any copy of the handle.
    return std::shared_ptr<DAGBase>(both, both->second.get());
}

// ---- camera status ----

Camera& Sensor::camera(std::string_view what) const {
    // `what` is only put into the error text, naming the member the caller wanted from the camera.
    if (!real_camera_) {
        throw AttributeError("'NoneType' object has no attribute '" + std::string(what) + "'");
    }
    return *real_camera_;
}

void Sensor::registerCallback(std::function<void()> callback) {
    camera("_callback_manager")._callback_manager().register_callback(std::move(callback));
}

int Sensor::getCameraID() const { return camera("id").id(); }

bool Sensor::getNetworkStatus() const { return camera("_connected")._connected(); }

// ---- properties ----

cv::Size Sensor::infer_size() const {
    return {config_manager_->infer_config.width, config_manager_->infer_config.height};
}

cv::Size Sensor::rectify_size() const {
    return {config_manager_->rectify_config.width, config_manager_->rectify_config.height};
}

cv::Size Sensor::grid_coord_size() const {
    return {config_manager_->marker_config.width, config_manager_->marker_config.height};
}

bool Sensor::has_marker() const { return config_manager_->sensor_config.has_marker; }

std::optional<SensorType> Sensor::sensor_type() const {
    return config_manager_->sensor_config.sensor_type;
}

bool Sensor::config_ready() const { return config_manager_->config_ready; }

// ---- calibration and configuration ----

std::optional<std::string> Sensor::_camid_to_serial(int cam_id) {
    return ConfigManager::camidToSerial(cam_id);
}

std::optional<fs::path> Sensor::extract_config(const fs::path& config_path,
                                               const std::string& serial_number) {
    try {
        const fs::path path = config_path / checked_serial_for_file_name(serial_number);
        std::error_code ec;
        // The non-throwing overload of exists is used, so a filesystem error counts as "not found"
        // instead of throwing.
        if (fs::exists(path, ec)) return path;
    } catch (const ValueError&) {
        // A serial number that is no plain name never names a file.
    }
    // Reached both for a missing file and for a serial rejected as a file name.
    std::cout << "Cann't find config file for " << serial_number << std::endl;
    return std::nullopt;
}

SerialMap Sensor::scanSerialNumber() { return scan_tavex_devices().tavex_devices; }

Value Sensor::fetchRectifyConfig() const {
    Value d = config_manager_->rectify_config.to_dict();
    // The base grid is cloned, so a caller editing the returned dictionary does not change the
    // live configuration.
    d.set("base_grid", config_manager_->rectify_config.base_grid.clone());
    return d;
}

cv::Mat Sensor::fetchRectifyMap() const { return config_manager_->rectify_config.get_grid(); }

Value Sensor::fetchMarkerConfig() const { return config_manager_->marker_config.to_dict(); }

// Resets and configuration changes hold the runner's request lock, so a recorder tick on its own
// thread never sees half of one (the lock is recursive: the requests they make take it again).
void Sensor::resetReferenceImage() {
    auto lock = dag_runner_->lock_requests();
    dag_runner_->resetReferenceImage();
    // A stored initial displacement is dropped, so the force model re-bases on the new reference.
    if (fem_ && fem_->disp_init()) fem_->clear_disp_init();
    // One Mesh3D request is issued under the same lock, so the graph runs on the new reference
    // before any other thread's request.
    selectSensorInfo(OutputType::Mesh3D);
}

void Sensor::calibrateSensor() {
    auto lock = dag_runner_->lock_requests();
    resetReferenceImage();
}

void Sensor::resetRectifyConfig(const Value& rectify_config) {
    // The type check comes before the lock, so a bad argument neither waits on nor touches the
    // runner.
    if (!rectify_config.is_dict()) {
        throw TypeError("RectifyConfig() argument after ** must be a mapping, not " +
                        rectify_config.type_name());
    }
    auto lock = dag_runner_->lock_requests();
    config_manager_->rectify_config = RectifyConfig::from_dict(rectify_config);
    Camera& cam = camera("rectify");
    // The new configuration only takes effect once the camera's rectifier receives the parameters
    // recomputed from it.
    cam.rectify().set(config_manager_->calc_rectify_params());
    cam.set_diff_enabled(false);
}

void Sensor::resetMarkerConfig(const Value& config_dict) {
    if (!config_dict.is_dict()) {
        throw TypeError("MarkerConfig() argument after ** must be a mapping, not " +
                        config_dict.type_name());
    }
    auto lock = dag_runner_->lock_requests();
    config_manager_->marker_config = MarkerConfig::from_dict(config_dict);
}

void Sensor::resetCamera(int cam_id) {
    if (config_manager_->sensor_config.connection_type != ConnectionType::Local) {
        // Called for its check only: a sensor without a camera raises AttributeError here before
        // the ValueError below.
        camera("init");
        throw ValueError("Only a local camera can be re-opened with a camera index");
    }
    _initCamera(cam_id);
}

void Sensor::loadConfig(const std::optional<fs::path>& data, const LoadConfigOptions& options) {
    auto lock = dag_runner_->lock_requests();
    // Without a path, no file is read and only the re-application below runs.
    if (data && !config_manager_->readConfigFromFile(*data)) {
        throw ValueError("cannot read from config file : " + data->string());
    }
    // Round-trips the current rectify configuration so the camera's rectifier is rebuilt from
    // whatever was just loaded.
    resetRectifyConfig(fetchRectifyConfig());
    // Only a local camera is re-opened by index; a replay or a remote peer keeps its source.
    if (config_manager_->sensor_config.connection_type == ConnectionType::Local) {
        // Camera index 0 is used when the configuration names none.
        _initCamera(config_manager_->sensor_config.camera_id.value_or(0), options.size,
                    options.api);
    }
}

bool Sensor::saveConfig(const fs::path& dst_path) {
    try {
        const Value document = config_manager_->configDocument();
        // Only the exact extension ".yaml" selects plain YAML; ".yml" or upper case falls to the
        // encrypted writer.
        if (dst_path.extension() == ".yaml") {
            // The reader takes ".yaml" names as plain YAML, so that is how they are written.
            container::write_file_atomic(dst_path, yaml_dump(document));
            std::cout << "模型已并保存到: " << dst_path.string() << std::endl;
        } else {
            config_manager_->writeConfigToFile(dst_path);
        }
        return true;
    } catch (const std::exception&) {
        std::cout << "Wrong save file path" << std::endl;
        return false;
    }
}

int Sensor::local_camera_index(std::string_view what) const {
    // Checked before release() in the flash methods, so a refused call leaves the sensor open.
    if (!real_camera_ || config_manager_->sensor_config.connection_type != ConnectionType::Local) {
        throw AttributeError(std::string(what) + " needs a local camera: '" +
                             std::string(real_camera_ ? real_camera_->class_name() : "NoneType") +
                             "' object has no attribute 'id'");
    }
    return real_camera_->id();
}

void Sensor::readConfigFlash() {
    const int id = local_camera_index("readConfigFlash");
    // Stops recording and closes the camera before flash access; _initCamera then re-inits the
    // same camera object on the same index.
    release();
    config_manager_->readConfigFromFlash(id);
    _initCamera(id);
}

void Sensor::saveConfigFlash() {
    const int id = local_camera_index("saveConfigFlash");
    release();
    config_manager_->writeConfigToFlash(id);
    _initCamera(id);
}

// ---- runtime ----

Sensor::RemoteRuntimeExporter Sensor::set_remote_runtime_exporter(RemoteRuntimeExporter exporter) {
    std::lock_guard lock(remote_exporter_lock());
    // Returns the previous exporter, so a test can restore it afterwards.
    return std::exchange(remote_exporter(), std::move(exporter));
}

RuntimeExport Sensor::exportRuntimeConfig(const fs::path& save_dir, bool binary) {
    // Outside the try block: a failure to create the directory propagates instead of producing a
    // result that is not ok.
    fs::create_directories(save_dir);
    RuntimeExport result;
    try {
        // Read before the branch so the file name is known for both local and remote exports.
        const std::string serial = config_manager_->sensor_config.serial_number.value_or("None");
        std::optional<std::string> bytes;
        // Local and replay sensors pack their own configuration and references; a remote sensor
        // fetches the bytes from its serving computer.
        if (config_manager_->sensor_config.connection_type != ConnectionType::Remote) {
            allow_runtime_classes();
            auto image = [](const std::optional<cv::Mat>& m) -> Value {
                return m ? Value(NdArray::from_mat(*m)) : Value();
            };
            Value data = Value::dict(
                {{"ConfigManager", config_manager_to_value(*config_manager_)},
                 {"ReferenceImage", image(dag_runner_->reference_image())},
                 {"ReferenceImageBinary", image(dag_runner_->reference_image_binary())}});
            // An absent reference image is stored as a none Value, which the solver later reads as
            // "no reference".
            bytes = encrypt_config(data, std::nullopt, runtime_passcode(), "pickle");
        } else {
            RemoteRuntimeExporter exporter;
            {
                std::lock_guard lock(remote_exporter_lock());
                exporter = remote_exporter();
            }
            Camera& cam = camera("data_node");
            if (exporter) {
                bytes = exporter(cam);
            } else {
                auto* remote = dynamic_cast<RemoteCamera*>(&cam);
                if (!remote) {
                    throw AttributeError("'" + std::string(cam.class_name()) +
                                         "' object has no attribute 'data_node'");
                }
                bytes = remote->export_runtime();
            }
        }
        // An exporter returning nullopt is reported as a failure.
        if (!bytes) throw RuntimeError("the serving computer sent no runtime");
        if (binary) {
            result.bytes = std::move(bytes);
        } else {
            // Only a file written here takes its name from the serial number.
            const fs::path save_path =
                save_dir / ("runtime_" + checked_serial_for_file_name(serial));
            // Written atomically, so an interrupted export does not leave a partial runtime file
            // under the final name.
            container::write_file_atomic(save_path, *bytes);
            std::cout << "模型已并保存到: " << save_path.string() << std::endl;
            result.path = save_path;
        }
        result.ok = true;
    } catch (const std::exception&) {
        std::cout << "Error occurs in export runtime config." << std::endl;
        return RuntimeExport{};
    }
    return result;
}

std::shared_ptr<SensorSolver> Sensor::createSolver(const fs::path& runtime_path) {
    Value runtime;
    try {
        allow_runtime_classes();
        runtime = decrypt_config(runtime_path, runtime_passcode(), "pickle");
        // Only the "ConfigManager" entry is checked here; missing reference entries surface later
        // from the constructor.
        if (!runtime.is_dict() || !runtime.contains("ConfigManager")) {
            throw ValueError("Wrong runtime path!");
        }
    } catch (const std::exception& e) {
        std::cout << "Read runtime from " << runtime_path.string() << " failed! " << e.what()
                  << std::endl;
        return nullptr;
    }
    // Built outside the try block, so errors from building the solver propagate instead of
    // yielding nullptr.
    return std::make_shared<SensorSolver>(runtime);
}

// ---- life cycle ----

void Sensor::release() {
    // The recorder's tick reads the camera, so the recording stops first.
    if (data_recorder_) stopSaveSensorInfo();
    // The fetch thread is ended after the camera is released.
    if (real_camera_) {
        real_camera_->release();
        real_camera_->destroyFetchThread();
    }
}

// ---- SensorSolver ----

namespace {

std::shared_ptr<ConfigManager> solver_config(const Value& runtime) {
    std::shared_ptr<ConfigManager> config = config_manager_from_value(runtime.at("ConfigManager"));
    // The runtime's inference and connection settings are overridden: the solver always uses ONNX
    // on X86 and takes the Solver connection type.
    config->infer_config.infer_type = InferType::ONNX;
    config->infer_config.machine_type = MachineType::X86;
    config->sensor_config.connection_type = ConnectionType::Solver;
    // The rectify size is fixed to width 400 and height 700, replacing the exported values.
    config->rectify_config.width = 400;
    config->rectify_config.height = 700;
    return config;
}

std::optional<cv::Mat> reference_of(const Value& runtime, const char* key) {
    const Value& v = runtime.at(key);
    if (v.is_none()) return std::nullopt;
    // Cloned so the solver owns a pixel buffer independent of the runtime Value.
    return v.as_array().to_mat().clone();
}

}  // namespace

SensorSolver::SensorSolver(const Value& runtime) : Sensor(SolverTag{}, solver_config(runtime)) {
    // Both references are read before any part is built, so a missing key raises before the runner
    // exists.
    std::optional<cv::Mat> ref = reference_of(runtime, "ReferenceImage");
    std::optional<cv::Mat> ref_binary = reference_of(runtime, "ReferenceImageBinary");
    _initFlowTrackerAndFem();
    // The solver always asks for the GPU; set_using_cpu below records what the engine actually
    // chose.
    _initInferEngine(true);
    _initDAGRunner();
    // A runtime exported before any reference was taken keeps the references absent.
    if (ref && ref_binary) {
        // Only these two runner types accept references; any other runner keeps none.
        if (auto* split = dynamic_cast<SolverDAGRunner*>(dag_runner_.get())) {
            split->setReferenceImage(std::move(*ref), std::move(*ref_binary));
        } else if (auto* all = dynamic_cast<SolverAllInOneDAGRunner*>(dag_runner_.get())) {
            all->setReferenceImage(std::move(*ref), std::move(*ref_binary));
        }
    }
    set_using_cpu();
}

SensorSolver::~SensorSolver() = default;

std::vector<SensorValue> SensorSolver::selectSensorInfo(const std::vector<OutputType>& types) {
    return selectSensorInfo(types, std::nullopt);
}

std::vector<SensorValue> SensorSolver::selectSensorInfo(
    const std::vector<OutputType>& types, const std::optional<cv::Mat>& rectify_image) {
    // An empty optional is refused, since the solver has no camera to supply a frame.
    if (!rectify_image) throw ValueError("'rectify_image' must be provided for solver");
    auto cache = std::make_shared<SensorCache>();
    // The cache is seeded with the Rectify output, so the graph computes the other outputs from
    // this image instead of a camera frame.
    cache->set(OutputType::Rectify, *rectify_image);
    return dag_runner_->selectSensorInfo(types, std::move(cache));
}

SensorValue SensorSolver::selectSensorInfo(OutputType type,
                                           const std::optional<cv::Mat>& rectify_image) {
    std::vector<SensorValue> values =
        selectSensorInfo(std::vector<OutputType>{type}, rectify_image);
    // Same single-value unwrapping as the base class, with the image passed through.
    return std::move(values.at(0));
}

}  // namespace tavex
