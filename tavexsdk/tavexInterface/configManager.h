// The configuration of one opened sensor: which sensor it is and how it is reached, how inference
// runs, the marker lattice and the rectifier settings, assembled from built-in defaults, the
// per-type camera parameter files, sensor configuration files, the sensor's flash and the serving
// computer of a remote sensor.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "halo/rectifyConfig.h"
#include "halo/transforms.h"
#include "tavexInfer/markerConfig.h"
#include "tavexInterface/scanTavexDevice.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/flash/flashRW.h"
#include "utils/value/value.h"

namespace tavex {

// The operating system's name in lower case: "linux" or "windows".
std::string_view system_name();

// The decrypted camera parameter file of one sensor type (halo/config/<name>).
Value read_camera_file(std::string_view type_name);

// Which physical sensor the kit talks to and how.
struct SensorConfig {
    std::optional<std::string> serial_number{};
    std::optional<int> camera_id{};  // also the device number for flash access
    std::optional<std::string> ip_address{};
    std::optional<std::string> video_path{};
    std::optional<ConnectionType> connection_type{};
    std::optional<SensorType> sensor_type{};
    std::optional<CameraSource> camera_source{};
    std::optional<int> width{};  // raw camera image
    std::optional<int> height{};
    std::array<int, 2> default_raw_size{640, 480};  // the type's reference raw size
    std::optional<std::vector<double>> force_calibrate_param{};
    bool has_marker = true;
    // The version of the configuration the factors came from; set only through set_data.
    std::optional<double> config_version{};

    struct Data {
        std::optional<SensorType> sensor_type{};
        std::optional<std::vector<double>> force_calibrate_param{};
        std::optional<double> config_version{};
        std::optional<std::string> serial_number{};
    };
    // Stores what is given. A sensor type also takes the raw size of its camera parameter file
    // (read anew each time) into default_raw_size, width and height.
    void set_data(const Data& options);
    // The type name, then three factors (missing ones as 1.0) followed by the version.
    void write_flash(FlashIndex device_id) const;
};

struct InferConfigOptions {
    int width = 144;
    int height = 240;
    std::optional<MachineType> machine_type{};  // replaced by the detected machine
    std::optional<InferType> infer_type{};
    DAGType dag_type = DAGType::Split;
    std::set<OutputType> cache_from_remote{};
};

// How inference runs; adapted at construction to the board the kit runs on.
struct InferConfig {
    int width = 144;
    int height = 240;
    std::optional<MachineType> machine_type{};
    std::optional<InferType> infer_type{};
    DAGType dag_type = DAGType::Split;
    std::set<OutputType> cache_from_remote;

    InferConfig() : InferConfig(InferConfigOptions{}) {}
    // Throws RuntimeError "RDK_X5 not support yet!" on that board.
    explicit InferConfig(const InferConfigOptions& options);
    // Sets machine_type from the device tree; the RK and RDK boards also get the 96 x 160 size.
    void detectMachineType();

    // The device-tree file the detection reads; tests point it elsewhere. Returns the old path.
    static std::filesystem::path set_device_tree_path(std::filesystem::path path);
};

using CamId = std::variant<int, std::string>;  // camera index or serial number
using SizePair = std::array<int, 2>;           // (width, height)
using RawSize = std::array<std::optional<int>, 2>;

struct ConfigManagerOptions {
    std::optional<CamId> cam_id{};
    std::optional<std::filesystem::path> config_path{};  // a file, or a folder of files by serial
    std::optional<std::string> video_path{};
    std::optional<std::string> ip_address{};
    std::optional<SizePair> infer_size = SizePair{144, 240};
    // nullopt: the connection's default, and the camera parameter file may decide.
    std::optional<SizePair> rectify_size = SizePair{400, 700};
    std::optional<RawSize> raw_size{};
    bool check_serial = true;
    std::optional<CameraSource> camera_api{};
    Value kwargs = Value::dict();  // further processing options
};

class ConfigManager {
public:
    explicit ConfigManager(ConfigManagerOptions options = {});
    // A manager with the records' defaults that reads no source and scans nothing: the start of
    // one restored from a runtime export.
    struct Restore {};
    explicit ConfigManager(Restore) {}

    Value kwargs;  // processing options, "fineness" and "binary_threshold" always present
    InferConfig infer_config;
    SensorConfig sensor_config;
    MarkerConfig marker_config;
    RectifyConfig rectify_config;
    bool config_ready = false;  // a source delivered the configuration during construction

    // ---- sensor identity (shared by every manager) ----
    static std::shared_ptr<const SerialMap> serial_number_map();
    // Rescans the attached sensors into the shared map; returns (map, camera indices).
    static std::pair<SerialMap, std::vector<int>> flushSerialNumber();
    // The first serial number stored for that index, in map order.
    static std::optional<std::string> camidToSerial(int cam_id);
    // Decides the connection type, serial number, camera index and capture source and returns a
    // new record carrying the Halo type. AssertionError "Bad cam_id: 5" / "Bad serial number: X".
    SensorConfig initSensorConfig(const std::optional<CamId>& cam_id,
                                  const std::optional<std::string>& video_path,
                                  const std::optional<std::string>& ip_address,
                                  const RawSize& raw_size, bool check_serial,
                                  std::optional<CameraSource> camera_api) const;

    // ---- configuration files ----
    // The file to read: the path itself when it is a file, else the entry named by the serial
    // number inside the folder (the current folder when no path is given). A serial number that is
    // not a plain file name, or an entry that resolves outside the folder, is never used.
    static std::optional<std::filesystem::path> extractConfig(
        const std::optional<std::filesystem::path>& config_path,
        const std::optional<std::string>& serial_number);
    // Prints "Read config from <path> success!" / " failed!"; false also when no file was found.
    bool readConfigFromFile(const std::optional<std::filesystem::path>& config_path = std::nullopt);
    // The document a configuration file holds: "SensorType", "MarkerConfig", "RectifyConfig",
    // "ExtraParams".
    Value configDocument() const;
    // Writes the document encrypted under the runtime passcode (temporary file, then rename).
    void writeConfigToFile(const std::filesystem::path& path) const;

    // ---- flash ----
    // Prints "Read config from <serial>: cam_id_<index> success!" / " failed!".
    bool readConfigFromFlash(std::optional<int> cam_id = std::nullopt,
                             const std::optional<std::string>& serial_number = std::nullopt);
    // true when the three writes raised nothing; after an error prints "write flash error: ..." and
    // returns nullopt.
    std::optional<bool> writeConfigToFlash(std::optional<int> cam_id);

    // ---- serving computer ----
    // Fetches the configuration of a remote sensor from its serving computer, starting the
    // sensor's node there when it does not answer: RuntimeError "Failed to launch sensor <sn>",
    // "Sensor service <sn> is not available" or "Failed to initialize sensor <sn>" (after about
    // 15 s of tries) when that fails. A source installed here replaces the middleware (tests).
    using RemoteConfigSource = std::function<bool(
        ConfigManager& local, const std::string& serial_number, const std::string& ip_address)>;
    static RemoteConfigSource set_remote_config_source(RemoteConfigSource source);
    bool readConfigFromRemote(const std::string& serial_number, const std::string& ip_address);
    // Takes the type, factors, marker flag, marker lattice and rectifier settings of a remote
    // sensor's manager; the rectified size stays the local one.
    void applyRemoteConfig(const ConfigManager& remote, const std::string& serial_number);

    // The arguments of the rectifier's set: the lattice in pixels of the actual raw image
    // (float64, two channels), the rectified size and the margins scaled to it.
    RectifySetOptions calc_rectify_params() const;

private:
    bool _readConfigFromYaml(const std::filesystem::path& config_path);
    void apply_document(const Value& document);
    void recognise_sensor_type(bool use_default_rectify_size);
};

// The name of the launch service of the serving computer at `ip_address` (also its node's name):
// "master_" and the address with every character DDS refuses in a topic name ('.', ':', '-')
// written as '_', so that a dotted address still names a service both ends can make.
std::string master_service_name(const std::string& ip_address);

// A remote sensor's serial number names its service and its data topic on both computers. One
// that DDS refuses as a topic name throws ValueError naming the number and the rule.
void check_remote_serial_number(const std::string& serial_number);

}  // namespace tavex
