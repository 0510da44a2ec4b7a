/*
 * Builds and persists one sensor's configuration: its connection and camera record, its inference
 * settings, its marker layout and its rectification. The constructor fixes the inference settings
 * and the sensor record first. It then takes the rest from one source chosen by connection type:
 * an encrypted JSON or YAML file, the device flash, or a node on a serving computer.
 * writeConfigToFile and writeConfigToFlash send it back. Process-wide state (the serial-number
 * map, the device-tree path and the remote config source) sits behind its own mutexes and is
 * swapped whole, so readers copy it under the lock and use it outside.
 */
#include "tavexInterface/configManager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <mutex>
#include <system_error>

#include "ambra/context.h"
#include "ambra/node.h"
#include "tavexInterface/runtimeCodec.h"
#include "utils/container.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/formats/yaml.h"
#include "utils/paths.h"
#include "utils/plat.h"
#include "utils/settings.h"
#include "utils/value/valueConvert.h"

namespace tavex {

namespace fs = std::filesystem;

// The operating system is chosen at compile time; the camera-source defaults in initSensorConfig
// compare against these strings.
std::string_view system_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#else
    return "other";
#endif
}

Value read_camera_file(std::string_view type_name) {
    return decrypt_config(halo_config_dir() / std::string(type_name), camfile_password(), "json");
}

// ---- SensorConfig ------------------------------------------------------------------------------

void SensorConfig::set_data(const Data& options) {
    // Only fields present in options are overwritten. Setting a sensor type also reads that type's
    // camera file and resets width and height to its raw size.
    if (options.sensor_type) {
        sensor_type = options.sensor_type;
        const Value camera = read_camera_file(options.sensor_type->name());
        const Value& raw = camera.at("raw_size");
        const int w = static_cast<int>(raw.at("width").as_int());
        const int h = static_cast<int>(raw.at("height").as_int());
        default_raw_size = {w, h};
        width = w;
        height = h;
    }
    if (options.force_calibrate_param) force_calibrate_param = options.force_calibrate_param;
    if (options.config_version) config_version = options.config_version;
    if (options.serial_number) serial_number = options.serial_number;
}

// The sensor type is written to the flash before the checks below, so a later throw leaves the
// type written but the factors unchanged.
void SensorConfig::write_flash(FlashIndex device_id) const {
    if (!sensor_type) throw AttributeError("the sensor record has no sensor type to write");
    tavex_flash_manager().setSensorType(device_id, sensor_type->name());
    if (!force_calibrate_param) throw TypeError("'NoneType' object is not iterable");
    if (!config_version) throw TypeError("the configuration version must be a number, not None");
    // Exactly three factors before the version, so the reader finds the version in fourth place.
    if (force_calibrate_param->size() > 3) {
        warn("UserWarning", "the flash keeps three force calibration factors: " +
                                std::to_string(force_calibrate_param->size() - 3) +
                                " more given are not written");
    }
    // Missing factors are padded with 1.0 and extras are dropped. For example, {2.0} with version
    // 3 is written as {2, 1, 1, 3}, and five factors are written as the first three followed by
    // the version.
    std::vector<double> values(3, 1.0);
    std::copy_n(force_calibrate_param->begin(),
                std::min<std::size_t>(3, force_calibrate_param->size()), values.begin());
    values.push_back(*config_version);
    tavex_flash_manager().saveExtraParams(device_id, values);
}

// ---- InferConfig -------------------------------------------------------------------------------

namespace {

std::mutex g_device_tree_mutex;
fs::path g_device_tree_path = kDeviceTreeCompatiblePath;

fs::path device_tree_path() {
    std::lock_guard lock(g_device_tree_mutex);
    return g_device_tree_path;
}

}  // namespace

// The old path is returned so a caller can put it back later.
fs::path InferConfig::set_device_tree_path(fs::path path) {
    std::lock_guard lock(g_device_tree_mutex);
    std::swap(g_device_tree_path, path);
    return path;
}

InferConfig::InferConfig(const InferConfigOptions& options)
    : width(options.width),
      height(options.height),
      machine_type(options.machine_type),
      infer_type(options.infer_type),
      dag_type(options.dag_type),
      cache_from_remote(options.cache_from_remote) {
    // This may overwrite the width and height passed in. Any board other than X86 or Jetson gets
    // 96 x 160, and the check below then forces AllInOne.
    detectMachineType();
    if (width == 96) dag_type = DAGType::AllInOne;
    // machine_type always has a value here, because detectMachineType assigns it on every branch.
    switch (*machine_type) {
        case MachineType::RK3588:
        case MachineType::RK3576:
            infer_type = InferType::RKNN;
            dag_type = DAGType::AllInOne;
            break;
        case MachineType::RDK_X5:
            throw RuntimeError("RDK_X5 not support yet!");
        case MachineType::Jetson:
        case MachineType::X86:
            break;
    }
}

void InferConfig::detectMachineType() {
    // Any board string not listed below, including an empty one, is treated as X86.
    const std::string board = tavex::detectMachineType(device_tree_path());
    if (board == "rk3588") {
        machine_type = MachineType::RK3588;
    } else if (board == "rdk") {
        machine_type = MachineType::RDK_X5;
    } else if (board == "rk3576") {
        machine_type = MachineType::RK3576;
    } else if (board == "jetson") {
        machine_type = MachineType::Jetson;
    } else {
        machine_type = MachineType::X86;
    }
    if (machine_type != MachineType::X86 && machine_type != MachineType::Jetson) {
        width = 96;
        height = 160;
    }
}

// ---- identity ----------------------------------------------------------------------------------

namespace {

std::mutex g_serial_map_mutex;
std::shared_ptr<const SerialMap> g_serial_map = std::make_shared<const SerialMap>();

std::mutex g_remote_mutex;
ConfigManager::RemoteConfigSource g_remote_source;

// Maps the kwargs entry to an InferType. A missing key gives ONNX, None gives no type, and an enum
// is matched by name or else by value. An int is matched by value. Anything else, including an
// enum whose name does not match, throws ValueError.
std::optional<InferType> infer_type_option(const Value& kwargs) {
    const Value* v = kwargs.get("infer_type");
    if (!v) return InferType::ONNX;
    if (v->is_none()) return std::nullopt;
    if (v->is_enum()) {
        const EnumMember& e = v->as_enum();
        if (!e.name.empty()) {
            if (auto t = enum_from_name<InferType>(e.name)) return t;
        } else if (e.value) {
            if (auto t = enum_from_value<InferType>(narrow_int(e.value->as_int(), "infer_type")))
                return t;
        }
    } else if (v->is_int()) {
        if (auto t = enum_from_value<InferType>(narrow_int(v->as_int(), "infer_type"))) return t;
    }
    throw ValueError(py_repr(*v) + " is not a valid InferType");
}

std::string text_or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

std::string text_or_none(const std::optional<int>& i) { return i ? std::to_string(*i) : "None"; }

// Both paths are resolved first, so ".." and symlinks count. For example, entry "folder/../x"
// resolves outside the folder and returns false. An entry that resolves to the folder itself is
// also rejected.
bool is_inside(const fs::path& folder, const fs::path& entry) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path resolved = fs::weakly_canonical(entry, ec);
    if (ec) return false;
    auto [end, unused] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return end == base.end() && resolved != base;
}

bool has_suffix(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Callers get a shared snapshot that stays valid even after flushSerialNumber replaces the global
// map.
std::shared_ptr<const SerialMap> ConfigManager::serial_number_map() {
    std::lock_guard lock(g_serial_map_mutex);
    return g_serial_map;
}

std::pair<SerialMap, std::vector<int>> ConfigManager::flushSerialNumber() {
    ScanResult scan = scan_tavex_devices();
    // The new map is built outside the lock; only the pointer swap is done under it.
    auto map = std::make_shared<const SerialMap>(scan.tavex_devices);
    {
        std::lock_guard lock(g_serial_map_mutex);
        g_serial_map = map;
    }
    return {*map, scan.cam_ids};
}

std::optional<std::string> ConfigManager::camidToSerial(int cam_id) {
    std::optional<SerialMap::Key> key = serial_number_map()->key_of(cam_id);
    return key ? *key : std::nullopt;
}

// Connection type is chosen by priority: ip_address, then cam_id, then video_path. With none of
// them, connection_type stays unset.
SensorConfig ConfigManager::initSensorConfig(const std::optional<CamId>& cam_id,
                                             const std::optional<std::string>& video_path,
                                             const std::optional<std::string>& ip_address,
                                             const RawSize& raw_size, bool check_serial,
                                             std::optional<CameraSource> camera_api) const {
    SensorConfig record;
    if (ip_address) {
        record.connection_type = ConnectionType::Remote;
    } else if (cam_id) {
        record.connection_type = ConnectionType::Local;
    } else if (video_path) {
        record.connection_type = ConnectionType::Virtual;
    }

    if (record.connection_type == ConnectionType::Local) {
        // An integer cam_id is a camera index, and its serial number is looked up. A missing
        // serial is an error only when check_serial is set. A string cam_id is a serial number,
        // and it must map to a camera index.
        if (const int* index = std::get_if<int>(&*cam_id)) {
            record.camera_id = *index;
            record.serial_number = camidToSerial(*index);
            TAVEX_ASSERT(!check_serial || record.serial_number,
                         "Bad cam_id: " + std::to_string(*index));
        } else {
            const std::string& serial = std::get<std::string>(*cam_id);
            record.serial_number = serial;
            record.camera_id = serial_number_map()->find(serial);
            TAVEX_ASSERT(record.camera_id.has_value(), "Bad serial number: " + serial);
        }
    }

    // The later lines take precedence: the operating-system default comes first, then RK3588 and
    // RK3576 override it, and an explicit camera_api overrides everything.
    if (system_name() == "linux") record.camera_source = CameraSource::CV2_V4L2;
    if (system_name() == "windows") record.camera_source = CameraSource::CV2_DSHOW;
    if (infer_config.machine_type == MachineType::RK3588 ||
        infer_config.machine_type == MachineType::RK3576) {
        record.camera_source = CameraSource::AV_V4L2;
    }
    if (camera_api) record.camera_source = camera_api;
    if (!record.camera_source) {
        throw RuntimeError(
            "no capture back end is known for this operating system; "
            "pass camera_api");
    }

    record.ip_address = ip_address;
    record.video_path = video_path;
    record.width = raw_size[0];
    record.height = raw_size[1];
    record.force_calibrate_param = std::vector<double>{1, 1, 1};
    // Setting the Halo type reads the Halo camera file, which sets default_raw_size and resets
    // width and height to it.
    record.set_data({.sensor_type = SensorType::from_name("Halo")});
    return record;
}

// ---- construction ------------------------------------------------------------------------------

ConfigManager::ConfigManager(ConfigManagerOptions options) {
    // The serial map is refreshed first so that initSensorConfig can resolve cam_id against the
    // devices present now.
    flushSerialNumber();
    kwargs = std::move(options.kwargs);
    if (!kwargs.is_dict()) throw TypeError("the processing options must be a dict");

    bool use_default_rectify_size = false;
    SizePair rectify_size;
    // Without a rectify size, a remote sensor gets 200 x 350 and a local one 400 x 700. The camera
    // file may replace it later in recognise_sensor_type.
    if (!options.rectify_size) {
        use_default_rectify_size = true;
        rectify_size = options.ip_address ? SizePair{200, 350} : SizePair{400, 700};
    } else {
        rectify_size = *options.rectify_size;
    }
    const SizePair infer_size = options.infer_size.value_or(SizePair{144, 240});
    const RawSize raw_size = options.raw_size.value_or(RawSize{});

    // infer_config is built before the sensor record because initSensorConfig reads its
    // machine_type.
    infer_config = InferConfig(
        {.width = infer_size[0], .height = infer_size[1], .infer_type = infer_type_option(kwargs)});
    sensor_config = initSensorConfig(options.cam_id, options.video_path, options.ip_address,
                                     raw_size, options.check_serial, options.camera_api);
    marker_config = MarkerConfig{.x0 = 20, .y0 = 60, .dx = 45, .dy = 37, .ncol = 9, .nrow = 18};
    rectify_config = RectifyConfig{.width = rectify_size[0], .height = rectify_size[1]};
    config_ready = false;

    switch (sensor_config.connection_type.value_or(ConnectionType::Solver)) {
        case ConnectionType::Virtual:
            config_ready = readConfigFromFile(options.config_path);
            break;
        case ConnectionType::Local:
            // For a local sensor the sources are tried in order: recognise_sensor_type, then an
            // explicit file, then the flash. The flash is read only if nothing before it
            // succeeded.
            if (sensor_config.serial_number) recognise_sensor_type(use_default_rectify_size);
            if (options.config_path) config_ready = readConfigFromFile(options.config_path);
            if (!config_ready) {
                config_ready =
                    readConfigFromFlash(sensor_config.camera_id, sensor_config.serial_number);
            }
            break;
        case ConnectionType::Remote: {
            config_ready = readConfigFromFile(options.config_path);
            if (!config_ready) {
                // The remote sensor's serial number is the caller's cam_id.
                std::string serial;
                if (options.cam_id) {
                    serial = std::holds_alternative<std::string>(*options.cam_id)
                                 ? std::get<std::string>(*options.cam_id)
                                 : std::to_string(std::get<int>(*options.cam_id));
                }
                config_ready = readConfigFromRemote(serial, *options.ip_address);
            }
            break;
        }
        case ConnectionType::Solver:
            break;  // no connection type: no source
    }

    if (!config_ready) std::cout << "\x1b[1;33mSensor config fail!\x1b[0m" << std::endl;
    // These defaults are added last, after recognise_sensor_type filled in keys from the camera
    // file. Caller keys therefore win over camera-file keys, which win over these.
    if (!kwargs.contains("fineness")) kwargs.set("fineness", 0.6);
    if (!kwargs.contains("binary_threshold")) kwargs.set("binary_threshold", -0.025);
}

void ConfigManager::recognise_sensor_type(bool use_default_rectify_size) {
    const fs::path folder = halo_config_dir();
    std::vector<std::string> names;
    // Subfolders and entries that fail the file check are skipped.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
    }
    // The first camera file whose prefix occurs in the serial number is used, and the loop then
    // returns. directory_iterator gives no fixed order, so if two prefixes match, either may be
    // the one used.
    for (const std::string& name : names) {
        if (has_suffix(name, ".yaml")) continue;
        const Value camera = read_camera_file(name);
        if (sensor_config.serial_number->find(camera.at("prefix").as_str()) == std::string::npos) {
            continue;
        }
        const std::string type = lower(name);
        // Other sensor types load "default_" plus the lowered file name from the GUI config
        // folder. For example, a file named Gel2 loads default_gel2.
        if (type != "halo" && type != "halob" && type != "pellix") {
            config_ready = readConfigFromFile(gui_config_dir() / ("default_" + type));
        }
        if (const Value* size = camera.get("rectify_size"); size && use_default_rectify_size) {
            rectify_config.width = static_cast<int>(size->at("width").as_int());
            rectify_config.height = static_cast<int>(size->at("height").as_int());
        }
        if (const Value* processing = camera.get("processing")) {
            if (!processing->is_dict()) {
                throw TypeError("\"processing\" of the camera file " + name + " must be a map");
            }
            // Keys from the camera file's processing map fill only the gaps in kwargs.
            for (const auto& [key, value] : processing->as_dict().items) {
                if (!kwargs.contains(key)) kwargs.set(key, value);
            }
        }
        return;
    }
}

// ---- configuration files -----------------------------------------------------------------------

std::optional<fs::path> ConfigManager::extractConfig(
    const std::optional<fs::path>& config_path, const std::optional<std::string>& serial_number) {
    // An absent path means the working directory. A regular file is returned as it is.
    const fs::path path = config_path.value_or(".");
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    // In a directory, the serial number names the file. It must be a plain file name, must exist
    // (a dangling link counts), and must resolve inside the directory.
    if (fs::is_directory(path, ec) && serial_number) {
        if (!is_plain_file_name(*serial_number)) return std::nullopt;
        const fs::path entry = path / *serial_number;
        if (!fs::exists(fs::symlink_status(entry, ec))) return std::nullopt;
        if (!is_inside(path, entry)) return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

bool ConfigManager::readConfigFromFile(const std::optional<fs::path>& config_path) {
    const std::optional<fs::path> path = extractConfig(config_path, sensor_config.serial_number);
    if (!path) return false;
    // Only the .yaml extension is read as plain YAML; any other file is decrypted as JSON with the
    // runtime passcode.
    if (path->extension() == ".yaml") return _readConfigFromYaml(*path);
    Value document;
    try {
        document = decrypt_config(*path, runtime_passcode(), "json");
        if (!document.is_dict() || !document.contains("SensorType")) {
            throw KeyError("'SensorType'");
        }
    } catch (const std::exception&) {
        std::cout << "Read config from " << path->string() << " failed!" << std::endl;
        return false;
    }
    // Errors from apply_document, such as a missing RectifyConfig, are not caught here and reach
    // the caller.
    apply_document(document);
    std::cout << "Read config from " << path->string() << " success!" << std::endl;
    return true;
}

bool ConfigManager::_readConfigFromYaml(const fs::path& config_path) {
    Value document;
    try {
        document = yaml_load(container::read_file(config_path));
        if (!document.is_dict() || !document.contains("SensorType")) {
            throw KeyError("'SensorType'");
        }
    } catch (const std::exception&) {
        std::cout << "Read config from " << config_path.string() << " failed!" << std::endl;
        return false;
    }
    apply_document(document);
    std::cout << "Read config from " << config_path.string() << " success!" << std::endl;
    return true;
}

void ConfigManager::apply_document(const Value& document) {
    // Fewer than three factors are completed with 1.0: the force model and the flash both take
    // exactly three.
    std::vector<double> factors(3, 1.0);
    if (const Value* extra = document.get("ExtraParams")) {
        const auto& items = extra->items();
        for (std::size_t i = 0; i < std::min<std::size_t>(3, items.size()); ++i) {
            factors[i] = py_float(items[i]);
        }
    }
    // A document always sets config_version to 1, whatever it holds.
    sensor_config.set_data(
        {.sensor_type = SensorType::from_name(document.at("SensorType").as_str()),
         .force_calibrate_param = factors,
         .config_version = 1});
    rectify_config.read_config(document.at("RectifyConfig"));
    marker_config = MarkerConfig::from_dict(document.at("MarkerConfig"));
}

Value ConfigManager::configDocument() const {
    if (!sensor_config.sensor_type) throw ValueError("the sensor has no type to save");
    Value rectify = rectify_config.to_dict();
    // base_grid is added next to the other rectify fields so that the saved file carries the grid.
    rectify.set("base_grid", array_to_list(rectify_config.base_grid));
    Value extra = Value::list();
    for (double f : sensor_config.force_calibrate_param.value_or(std::vector<double>{})) {
        extra.items().push_back(f);
    }
    return Value::dict({{"SensorType", sensor_config.sensor_type->name()},
                        {"MarkerConfig", marker_config.to_dict()},
                        {"RectifyConfig", std::move(rectify)},
                        {"ExtraParams", std::move(extra)}});
}

void ConfigManager::writeConfigToFile(const fs::path& path) const {
    encrypt_config(configDocument(), path, runtime_passcode(), "json");
}

// ---- flash -------------------------------------------------------------------------------------

bool ConfigManager::readConfigFromFlash(std::optional<int> cam_id,
                                        const std::optional<std::string>& serial_number) {
    // With neither a camera index nor a serial number there is nothing to address on the flash.
    if (!cam_id && !serial_number) return false;
    const FlashIndex index = cam_id ? FlashIndex(*cam_id) : std::nullopt;
    const std::string source =
        "Read config from " + text_or_none(serial_number) + ": cam_id_" + text_or_none(cam_id);
    try {
        TavexFlashManager& flash = tavex_flash_manager();
        std::optional<std::vector<double>> extra =
            flash.readExtraParamsCompat(serial_number, index, 4);
        if (!extra || extra->size() < 4) throw ValueError("the flash holds no extra parameters");
        std::optional<std::string> type_name = flash.getSensorTypeCompat(serial_number, index);
        if (!type_name) throw ValueError("the flash holds no sensor type");
        const SensorType type = SensorType::from_name(*type_name);
        sensor_config.set_data(
            {.sensor_type = type,
             .force_calibrate_param = std::vector<double>(extra->begin(), extra->begin() + 3),
             .config_version = (*extra)[3]});
        rectify_config.read_flash(serial_number, index);
        marker_config.read_flash(serial_number, index);
    } catch (const std::exception&) {
        std::cout << source << " failed!" << std::endl;
        return false;
    }
    std::cout << source << " success!" << std::endl;
    return true;
}

std::optional<bool> ConfigManager::writeConfigToFlash(std::optional<int> cam_id) {
    const FlashIndex index = cam_id ? FlashIndex(*cam_id) : std::nullopt;
    try {
        // The parts are written in order, so a throw partway through leaves the earlier parts
        // already on the flash. Failure gives nullopt and success gives true.
        marker_config.write_flash(index);
        rectify_config.write_flash(index);
        sensor_config.write_flash(index);
    } catch (const std::exception& e) {
        std::cout << "write flash error: " << e.what() << std::endl;
        return std::nullopt;
    }
    return true;
}

// ---- serving computer --------------------------------------------------------------------------

ConfigManager::RemoteConfigSource ConfigManager::set_remote_config_source(
    RemoteConfigSource source) {
    std::lock_guard lock(g_remote_mutex);
    // The previous source is returned; an empty source selects the built-in remote reader.
    std::swap(g_remote_source, source);
    return source;
}

namespace {

// Makes sure the sensor's node runs on the serving computer (asking its launch service to start
// it when it does not answer), then fetches and checks the node's configuration.
bool read_config_from_remote(ConfigManager& local, const std::string& serial_number,
                             const std::string& ip_address) {
    // The serial number becomes a DDS topic name, so it is checked before any node is created.
    check_remote_serial_number(serial_number);
    allow_runtime_classes();
    std::shared_ptr<ConfigManager> remote;  // the last reply, when it was a configuration
    ambra::Node node("TmpNode", 0, "WARNING");
    node.scoped([&](ambra::Node& n) {
        if (!n.service_is_ready(serial_number, {.max_retries = 3})) {
            n.logger().info("Sensor " + serial_number + " is not online, trying to start it.");
            const Value launched = n.call_service(master_service_name(ip_address), "launch_sensor",
                                                  {Value(serial_number)});
            if (launched.is_none()) throw RuntimeError("Failed to launch sensor " + serial_number);
        }
        std::shared_ptr<ambra::ServiceClient> client =
            n.create_client(serial_number, {.timeout = 10.0, .interval = 0.1});
        if (!client) throw RuntimeError("Sensor service " + serial_number + " is not available");
        // remote is cleared on each attempt, so after polling it holds only a reply that decoded
        // on the last attempt.
        auto fetch_config = [&]() -> Value {
            remote.reset();
            try {
                // A reply that does not decode is no answer either.
                const Value reply = client->call("config", {}, {}, {.timeout_sec = 5.0});
                remote = remote_config_from_value(reply);
            } catch (const std::exception&) {
                return false;  // anything but a sane configuration counts as no answer
            }
            return true;
        };
        // The fetch is retried once a second for up to 15 seconds, until it returns true.
        ambra::wait_for_condition(
            fetch_config,
            {.desc = "Waiting for sensor initializing", .timeout = 15.0, .interval = 1.0});
    });
    // This function never returns false: every failure is thrown.
    if (!remote) throw RuntimeError("Failed to initialize sensor " + serial_number);
    std::cout << "Remote sensor " << serial_number << " initialized successfully." << std::endl;
    local.applyRemoteConfig(*remote, serial_number);
    return true;
}

}  // namespace

bool ConfigManager::readConfigFromRemote(const std::string& serial_number,
                                         const std::string& ip_address) {
    RemoteConfigSource source;
    {
        // The source is copied under the lock and called outside it, so the source itself may call
        // set_remote_config_source without deadlocking.
        std::lock_guard lock(g_remote_mutex);
        source = g_remote_source;
    }
    if (!source) return read_config_from_remote(*this, serial_number, ip_address);
    return source(*this, serial_number, ip_address);
}

void ConfigManager::applyRemoteConfig(const ConfigManager& remote,
                                      const std::string& serial_number) {
    // The serial number comes from the caller, not the remote, and setting the type rereads the
    // local camera file for the raw size.
    sensor_config.set_data({.sensor_type = remote.sensor_config.sensor_type,
                            .force_calibrate_param = remote.sensor_config.force_calibrate_param,
                            .serial_number = serial_number});
    sensor_config.has_marker = remote.sensor_config.has_marker;
    marker_config = remote.marker_config;
    // The remote's rectify grid and padding are taken, but the local output size is kept.
    RectifyConfig rectify = remote.rectify_config;
    rectify.width = rectify_config.width;
    rectify.height = rectify_config.height;
    rectify_config = std::move(rectify);
}

// ---- rectifier ---------------------------------------------------------------------------------

RectifySetOptions ConfigManager::calc_rectify_params() const {
    RectifySetOptions params;
    cv::Mat grid = rectify_config.get_grid();
    // The grid is scaled from the camera file's raw size to the current one. For example, width
    // 1280 over a default of 640 doubles the grid's first channel.
    if (sensor_config.width) {
        if (!sensor_config.height) throw TypeError("the raw height is missing beside its width");
        if (sensor_config.default_raw_size[0] == 0 || sensor_config.default_raw_size[1] == 0) {
            throw ZeroDivisionError("float division by zero");
        }
        const double sx =
            static_cast<double>(*sensor_config.width) / sensor_config.default_raw_size[0];
        const double sy =
            static_cast<double>(*sensor_config.height) / sensor_config.default_raw_size[1];
        cv::multiply(grid, cv::Scalar(sx, sy), grid);
    }
    params.src_grid = grid;
    params.img_sz = cv::Size(rectify_config.width, rectify_config.height);
    if (marker_config.width == 0 || marker_config.height == 0) {
        throw ZeroDivisionError("float division by zero");
    }
    // Padding is scaled from marker units to rectified pixels. With a rectify width of 400 and a
    // marker width of 200, mw is 2, so the last two padding values double. The first two are
    // scaled by mh.
    const double mw = static_cast<double>(rectify_config.width) / marker_config.width;
    const double mh = static_cast<double>(rectify_config.height) / marker_config.height;
    const auto& p = rectify_config.padding;
    if (p.size() < 4) throw IndexError("list index out of range");
    params.pad = Pad{p[0] * mh, p[1] * mh, p[2] * mw, p[3] * mw};
    return params;
}

// Dots, colons and hyphens become underscores. For example, "host-a:80" gives "master_host_a_80".
std::string master_service_name(const std::string& ip_address) {
    std::string name = "master_" + ip_address;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '.' || c == ':' || c == '-'; }, '_');
    return name;
}

void check_remote_serial_number(const std::string& serial_number) {
    // A serial number that is a valid topic name passes; any other throws ValueError that states
    // the naming rule.
    if (ambra::is_valid_topic_name(serial_number)) return;
    throw ValueError("the serial number '" + serial_number +
                     "' cannot be served or opened remotely: it names the sensor's DDS topics, "
                     "and " +
                     std::string(ambra::kTopicNameRule));
}

}  // namespace tavex
