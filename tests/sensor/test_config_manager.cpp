/*
 * Tests for the sensor configuration manager and its records: the SensorConfig and InferConfig
 * defaults, how a camera id, video path or IP becomes a connection type, serial number and index,
 * which source supplies the configuration (file, flash, remote hook, type defaults), how config
 * files and flash records are read and written, how a remote configuration is applied, and how the
 * rectifier parameters are derived. A global environment builds one package folder for every test
 * and points TAVEX_PACKAGE_DIR at it. Process-wide hooks are swapped and then restored, so each
 * test sees only its own devices, flash folder, remote source or warning sink: the video device
 * source through Devices, TAVEX_FLASH_DIR through EnvGuard, the others by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "sensor_test_support.h"
#include "tavexInterface/configManager.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/formats/yaml.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/value/valueConvert.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using testing::attach_flash_device;
using testing::CaptureStdout;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_text;

// A package folder of the test's own: the generated camera files and default configuration, two
// extra sensor types (Alpha, Beta) for the type recognition, a ".yaml" file that must never be
// decrypted, and the real library folder.
class PackageEnvironment : public ::testing::Environment {
public:
    // Runs once, before any test. It copies four camera files and default_thimble out of the real
    // package, links the library folder, and adds the encrypted Alpha and Beta camera files. It
    // then exports the folder and points device-tree detection at a path that does not exist.
    void SetUp() override {
        const fs::path real = package_dir();
        const fs::path pkg = dir_.path();
        fs::create_directories(pkg / "halo" / "config");
        fs::create_directories(pkg / "tavexInterface" / "guiConfig");
        // Only these four types are copied, so the camera folder holds exactly these files plus
        // Alpha, Beta and Notes.yaml, and the prefix scans in the source tests see only them.
        for (const char* type : {"Halo", "HaloB", "Pellix", "Thimble"}) {
            fs::copy_file(real / "halo" / "config" / type, pkg / "halo" / "config" / type);
        }
        fs::copy_file(real / "tavexInterface" / "guiConfig" / "default_thimble",
                      pkg / "tavexInterface" / "guiConfig" / "default_thimble");
        // The link target is made absolute because a relative target would be resolved against the
        // temporary folder, not the working directory.
        fs::create_directory_symlink(fs::absolute(real / "lib"), pkg / "lib");
        auto size = [](int w, int h) { return Value::dict({{"width", w}, {"height", h}}); };
        // Alpha carries prefix "AB12", a raw size of 800x600, a rectified size of 320x560 and
        // processing options fineness 0.5 and extra 7. TypeRecognitionByPrefix and SetData read
        // these values back.
        encrypt_config(
            Value::dict({{"prefix", "AB12"},
                         {"raw_size", size(800, 600)},
                         {"rectify_size", size(320, 560)},
                         {"processing", Value::dict({{"fineness", 0.5}, {"extra", 7}})}}),
            pkg / "halo" / "config" / "Alpha", camfile_password());
        // Beta has only a prefix and a raw size. Its prefix "ZZ9" and Alpha's "AB12" both occur in
        // the serial number used by FirstListedPrefixWins.
        encrypt_config(Value::dict({{"prefix", "ZZ9"}, {"raw_size", size(640, 480)}}),
                       pkg / "halo" / "config" / "Beta", camfile_password());
        // Sits among the camera files under a ".yaml" name and holds plain text, so the prefix
        // scan must pass it over rather than try to decrypt it.
        write_text(pkg / "halo" / "config" / "Notes.yaml", "not an encrypted file");
        // The last argument 1 overwrites any TAVEX_PACKAGE_DIR inherited from the shell, so every
        // test reads this folder.
        setenv("TAVEX_PACKAGE_DIR", pkg.c_str(), 1);
        // With no device-tree file, detection takes the "none" case of MachineDetection (X86),
        // unless a test sets its own path.
        InferConfig::set_device_tree_path(pkg / "no-device-tree");
    }

private:
    // Owns the package folder. It lives as long as the environment object, which gtest keeps until
    // all tests have run.
    TempDir dir_;
};

// Registering at namespace scope makes the environment exist before RUN_ALL_TESTS. gtest takes
// ownership of the pointer, and the returned pointer is kept only so the call happens during
// static initialisation.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PackageEnvironment);

// Supported sensors with these serial numbers at these capture indices.
class Devices {
public:
    // Installs a video device source that lists one capture device per (serial, index) pair, with
    // the path "/dev/video<index>". The pairs are captured by value so the lambda stays valid
    // after the constructor returns, and duplicate serials are kept as given. The source it
    // replaces is saved for the destructor.
    explicit Devices(std::vector<std::pair<std::string, int>> sensors) {
        previous_ = set_video_device_source([sensors] {
            std::vector<VideoDeviceInfo> out;
            for (const auto& [serial, index] : sensors) {
                out.push_back(
                    {":capture:", "a000", "b111", serial, "/dev/video" + std::to_string(index)});
            }
            return out;
        });
    }
    // Putting the saved source back means a later test never sees this device list. Nested Devices
    // objects unwind correctly as long as they are destroyed in reverse order, as scoped blocks
    // do.
    ~Devices() { set_video_device_source(previous_); }

private:
    VideoDeviceSource previous_;
};

// Builds a plain configuration document: the sensor type, a marker record with x0 31 and nrow 12,
// and a rectify record with trans_x 4. The tests look for these three numbers after a read.
// ExtraParams is added only when given, so a document without it shows what a reader does when the
// factors are missing.
Value config_document(const std::string& type, std::optional<Value> extra = std::nullopt) {
    RectifyConfig rectify;
    rectify.trans_x = 4;
    Value rect = rectify.to_dict();
    // The base grid is stored as a nested list so the document serialises to both the encrypted
    // and the YAML form.
    rect.set("base_grid", array_to_list(rectify.base_grid));
    Value doc = Value::dict({{"SensorType", type},
                             {"MarkerConfig", MarkerConfig{.x0 = 31, .nrow = 12}.to_dict()},
                             {"RectifyConfig", rect}});
    if (extra) doc.set("ExtraParams", *extra);
    return doc;
}

// Encrypts the document with the runtime passcode by default. Passing any other passcode produces
// a file that the manager's reader rejects, which the "other" case relies on.
void write_config(const fs::path& path, const Value& doc,
                  const std::string& passcode = runtime_passcode()) {
    // Swallows the notice that encrypt_config prints, so tests that capture output see only the
    // manager's lines.
    CaptureStdout quiet;  // the saved-to notice
    encrypt_config(doc, path, passcode);
}

// Keeps, in their original order, the lines that contain any of the given strings anywhere, not
// only at the start. The break adds a line once even when several strings match it.
std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                    std::initializer_list<std::string_view> starts) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        for (std::string_view s : starts) {
            if (line.find(s) != std::string::npos) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

// The exact failure line, terminal escape sequences included, so whole printed lines can be
// compared with it.
const std::string kFail = "\x1b[1;33mSensor config fail!\x1b[0m";

// ---- records -----------------------------------------------------------------------------------

TEST(SensorConfigRecord, DefaultsAndSetData) {
    // A fresh record has every optional field empty, a default raw size of 640x480, and has_marker
    // set.
    SensorConfig a;
    EXPECT_FALSE(a.serial_number || a.camera_id || a.connection_type || a.sensor_type || a.width ||
                 a.force_calibrate_param || a.config_version);
    EXPECT_EQ(a.default_raw_size, (std::array<int, 2>{640, 480}));
    EXPECT_TRUE(a.has_marker);

    SensorConfig b{.width = 1280, .height = 720};
    // Empty options change nothing, so the width given at construction stays 1280.
    b.set_data({});
    EXPECT_EQ(b.width, 1280);
    // Setting the Halo type loads its camera file, whose 640x480 raw size replaces the 1280x720
    // given. The integer version 2 is kept as the double 2.0.
    b.set_data({.sensor_type = SensorType::from_name("Halo"), .config_version = 2});
    EXPECT_EQ(b.width, 640);  // the camera file's raw size wins over the one asked for
    EXPECT_EQ(b.height, 480);
    EXPECT_EQ(b.default_raw_size, (std::array<int, 2>{640, 480}));
    EXPECT_EQ(b.config_version, 2.0);
    // Each record keeps its own data, so a is untouched by the calls on b.
    EXPECT_EQ(a.config_version, std::nullopt);

    SensorConfig alpha;
    // The default raw size follows the type's camera file: Alpha's test file gives 800x600.
    alpha.set_data({.sensor_type = SensorType::from_name("Alpha")});
    EXPECT_EQ(alpha.default_raw_size, (std::array<int, 2>{800, 600}));
}

// Each test gets an empty flash folder, published through TAVEX_FLASH_DIR and restored at
// teardown. Members are built in declaration order: flash exists before env reads its path, and
// the manager is fetched only once the variable is set.
class FlashFolder : public ::testing::Test {
protected:
    TempDir flash;
    EnvGuard env{"TAVEX_FLASH_DIR", flash.path().string()};
    TavexFlashManager& manager = tavex_flash_manager();
};

// write_flash stores the type first, then the extra values: three factors followed by the version.
TEST_F(FlashFolder, SensorRecordWritesTypeThenFactorsAndVersion) {
    SensorConfig c{.sensor_type = SensorType::from_name("Pellix"),
                   .force_calibrate_param = std::vector<double>{1.5, 0.5}};
    // set_data with only a version keeps the type and factors given at construction.
    c.set_data({.config_version = 3});
    c.write_flash(0);
    EXPECT_EQ(manager.getSensorType(0), "Pellix");
    // Two factors are completed with 1.0, so the version stays in fourth place.
    EXPECT_EQ(manager.readExtraParams(0, 4), (std::vector<double>{1.5, 0.5, 1.0, 3.0}));

    SensorConfig no_factors{.sensor_type = SensorType::from_name("HaloB")};
    // With no factors the write throws, but the type was already stored, and nothing after it was
    // written.
    EXPECT_THROW(no_factors.write_flash(1), TypeError);
    EXPECT_EQ(manager.getSensorType(1), "HaloB");
    EXPECT_EQ(manager.readExtraParams(1, 0), std::nullopt);  // nothing beyond the type

    // Clearing the record folder lets the next check prove that a missing index writes nothing at
    // all.
    fs::remove_all(flash.path() / "0");
    c.write_flash(std::nullopt);  // no integer index: nothing written
    EXPECT_FALSE(fs::exists(flash / "0"));

    // More than three factors: the first three are written, and the rest is not dropped silently.
    std::vector<std::string> warnings;
    // Collects warnings as "category: text". The previous sink is put back before the checks, so a
    // failed expectation cannot leave this sink installed.
    const WarnSink previous = set_warn_sink([&](std::string_view category, std::string_view text) {
        warnings.push_back(std::string(category) + ": " + std::string(text));
    });
    SensorConfig five{.sensor_type = SensorType::from_name("Pellix"),
                      .force_calibrate_param = std::vector<double>{1.5, 0.5, 2, 7, 8}};
    five.set_data({.config_version = 2});
    five.write_flash(0);
    // Of five factors only 1.5, 0.5 and 2 are kept, and the version 2 follows them in fourth
    // place.
    EXPECT_EQ(manager.readExtraParams(0, 4), (std::vector<double>{1.5, 0.5, 2.0, 2.0}));
    // Rewriting the same index with the two-factor record raises no warning, so exactly one
    // message is expected.
    c.write_flash(0);  // two factors: completed, nothing to say
    set_warn_sink(previous);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "UserWarning: the flash keeps three force calibration factors: 2 more "
                            "given are not written"}));
}

// Table-driven: each case writes or omits a device-tree file, builds an InferConfig with the given
// options, and checks the machine, size, inference type and DAG type chosen.
TEST(InferConfigRecord, MachineDetection) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> tree;
        InferConfigOptions given;
        MachineType machine;
        int width, height;
        std::optional<InferType> infer;
        DAGType dag;
    };
    using std::string_literals::operator""s;
    // From the table: any rockchip board gives 96x160, RKNN and AllInOne. An RK3588 entry wins
    // over an RK3576 one, and a requested Torch is replaced by RKNN. An explicit width or height
    // is kept. A width of 96 alone switches X86 to AllInOne. A requested machine type is ignored
    // in favour of detection.
    const Case cases[] = {
        {"none", std::nullopt, {}, MachineType::X86, 144, 240, std::nullopt, DAGType::Split},
        {"rk3588",
         "rockchip,rk3588-evb\0rockchip,rk3588\0"s,
         {.infer_type = InferType::Torch},
         MachineType::RK3588,
         96,
         160,
         InferType::RKNN,
         DAGType::AllInOne},
        {"both",
         "rockchip,rk3576\0rockchip,rk3588\0"s,
         {},
         MachineType::RK3588,
         96,
         160,
         InferType::RKNN,
         DAGType::AllInOne},
        {"rk3576",
         "rockchip,rk3576\0"s,
         {},
         MachineType::RK3576,
         96,
         160,
         InferType::RKNN,
         DAGType::AllInOne},
        {"jetson",
         "nvidia,tegra234\0"s,
         {.width = 200, .height = 300},
         MachineType::Jetson,
         200,
         300,
         std::nullopt,
         DAGType::Split},
        {"narrow",
         std::nullopt,
         {.width = 96},
         MachineType::X86,
         96,
         240,
         std::nullopt,
         DAGType::AllInOne},
        {"given machine",
         std::nullopt,
         {.machine_type = MachineType::Jetson},
         MachineType::X86,
         144,
         240,
         std::nullopt,
         DAGType::Split},
    };
    for (const Case& k : cases) {
        const fs::path tree = dir / k.name;
        // A case without tree content writes no file, which the reader takes as no device tree.
        if (k.tree) write_text(tree, *k.tree);
        // The previous path is returned, so it can be put back right after construction and the
        // next case starts from the environment's path.
        fs::path old = InferConfig::set_device_tree_path(tree);
        InferConfig c(k.given);
        InferConfig::set_device_tree_path(old);
        EXPECT_EQ(c.machine_type, k.machine) << k.name;
        EXPECT_EQ(c.width, k.width) << k.name;
        EXPECT_EQ(c.height, k.height) << k.name;
        EXPECT_EQ(c.infer_type, k.infer) << k.name;
        EXPECT_EQ(c.dag_type, k.dag) << k.name;
    }
    // A device tree naming this board makes construction throw instead of returning a
    // configuration.
    write_text(dir / "rdk", "D-Robotics RDK X5");
    fs::path old = InferConfig::set_device_tree_path(dir / "rdk");
    // try/catch with ADD_FAILURE checks both that construction throws and the exact message.
    try {
        InferConfig c;
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "RDK_X5 not support yet!");
    }
    InferConfig::set_device_tree_path(old);
}

// ---- identity ----------------------------------------------------------------------------------

std::unique_ptr<ConfigManager> quiet_manager(ConfigManagerOptions options = {}) {
    CaptureStdout quiet;
    return std::make_unique<ConfigManager>(std::move(options));
}

TEST(ConfigManagerIdentity, ConnectionTypeSerialAndIndex) {
    // Serial A1 appears at indices 0 and 4. The cases show the second one listed as "A1_4", which
    // keeps each serial unique in the shared map.
    Devices devices({{"A1", 0}, {"B7", 2}, {"A1", 4}});
    auto m = quiet_manager();  // no connection: nothing asked, only the failure line
    const RawSize none{};
    struct Case {
        std::optional<CamId> cam_id;
        std::optional<std::string> video, ip;
        std::optional<ConnectionType> type;
        std::optional<std::string> serial;
        std::optional<int> index;
    };
    // From the cases: a string id with an IP is Remote with no serial or index. An integer index
    // is Local and its serial is looked up. The suffixed serial "A1_4" maps back to index 4. A
    // video path is Virtual. Nothing at all gives no connection type. Every record starts as Halo
    // with factors 1, 1, 1 and, on X86, the CV2 source.
    const Case cases[] = {
        {CamId("A1"), std::nullopt, "10.0.0.2", ConnectionType::Remote, std::nullopt, std::nullopt},
        {CamId(0), std::nullopt, std::nullopt, ConnectionType::Local, "A1", 0},
        {CamId(2), std::nullopt, std::nullopt, ConnectionType::Local, "B7", 2},
        {CamId("A1_4"), std::nullopt, std::nullopt, ConnectionType::Local, "A1_4", 4},
        {std::nullopt, "rec.h5", std::nullopt, ConnectionType::Virtual, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& k : cases) {
        SensorConfig r = m->initSensorConfig(k.cam_id, k.video, k.ip, none, true, std::nullopt);
        EXPECT_EQ(r.connection_type, k.type);
        EXPECT_EQ(r.serial_number, k.serial);
        EXPECT_EQ(r.camera_id, k.index);
        EXPECT_EQ(r.sensor_type, SensorType::from_name("Halo"));
        EXPECT_EQ(r.force_calibrate_param, (std::vector<double>{1, 1, 1}));
        EXPECT_EQ(r.camera_source, CameraSource::CV2_V4L2);
    }
    // camidToSerial reads the shared index-to-serial map, so an index without a device gives
    // nullopt.
    EXPECT_EQ(ConfigManager::camidToSerial(4), "A1_4");
    EXPECT_EQ(ConfigManager::camidToSerial(9), std::nullopt);

    try {
        // With checking on, an index with no device throws AssertionError naming the id.
        m->initSensorConfig(CamId(5), std::nullopt, std::nullopt, none, true, std::nullopt);
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), "Bad cam_id: 5");
    }
    SensorConfig unchecked =
        m->initSensorConfig(CamId(5), std::nullopt, std::nullopt, none, false, std::nullopt);
    EXPECT_EQ(unchecked.camera_id, 5);
    EXPECT_EQ(unchecked.serial_number, std::nullopt);
    try {
        m->initSensorConfig(CamId("Q9"), std::nullopt, std::nullopt, none, false, std::nullopt);
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), "Bad serial number: Q9");
    }

    // The requested 1280x720 is overridden by the Halo camera file's 640x480, as in SetData.
    SensorConfig sized = m->initSensorConfig(CamId(0), std::nullopt, std::nullopt,
                                             RawSize{1280, 720}, true, std::nullopt);
    EXPECT_EQ(sized.width, 640);
    EXPECT_EQ(sized.height, 480);
    // On RK3588 the default source becomes AV_V4L2, but a source passed explicitly is kept as
    // given.
    m->infer_config.machine_type = MachineType::RK3588;
    EXPECT_EQ(m->initSensorConfig(CamId(0), {}, {}, none, true, std::nullopt).camera_source,
              CameraSource::AV_V4L2);
    EXPECT_EQ(
        m->initSensorConfig(CamId(0), {}, {}, none, true, CameraSource::CV2_V4L2).camera_source,
        CameraSource::CV2_V4L2);
}

TEST(ConfigManagerIdentity, SharedSerialMap) {
    {
        // Both devices claim index 2. Both ids are returned, and one serial is kept for the index.
        Devices devices({{"A1", 2}, {"B7", 2}});  // two entries for one index: map order wins
        CaptureStdout quiet;
        auto [map, ids] = ConfigManager::flushSerialNumber();
        EXPECT_EQ(ids, (std::vector<int>{2, 2}));
        EXPECT_EQ(ConfigManager::camidToSerial(2), "A1");
    }
    // The inner block has already restored the device source, so this empty list applies alone and
    // flushing leaves the shared map empty.
    Devices none({});
    CaptureStdout quiet;
    auto [map, ids] = ConfigManager::flushSerialNumber();
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(ConfigManager::serial_number_map()->empty());
}

// ---- source order ------------------------------------------------------------------------------

TEST(ConfigManagerSources, WhichSourceWins) {
    // Runs all twelve combinations of connection kind, file present or not, and flash filled or
    // empty, each in a fresh folder.
    enum class Conn { Local, Virtual, Remote };
    struct Case {
        Conn conn;
        bool file;
        bool flash_ok;
    };
    for (Conn conn : {Conn::Local, Conn::Virtual, Conn::Remote}) {
        for (bool file : {true, false}) {
            for (bool flash_ok : {true, false}) {
                // Labels every failure with its combination, because the checks themselves are
                // shared.
                SCOPED_TRACE(std::to_string(static_cast<int>(conn)) +
                             (file ? " file" : " no file") +
                             (flash_ok ? " flash ok" : " flash failed"));
                Devices devices({{"TXH1-0001", 0}});
                TempDir dir;
                EnvGuard env("TAVEX_FLASH_DIR", (dir / "flash").string());
                // The flash of sensor 0: a Pellix with its own lattice, or nothing at all.
                attach_flash_device(dir / "flash", 0, "TXH1-0001");
                if (flash_ok) {
                    MarkerConfig{.x0 = 25}.write_flash(0);
                    RectifyConfig{}.write_flash(0);
                    tavex_flash_manager().setSensorType(0, "Pellix");
                    tavex_flash_manager().saveExtraParams(0, {1.1, 1.2, 1.3, 2});
                }
                // The file: a HaloB, found by serial number inside a folder for the local sensor,
                // named directly otherwise.
                const fs::path folder = dir / "configs";
                fs::create_directories(folder);
                const fs::path file_path = folder / "TXH1-0001";
                if (file) write_config(file_path, config_document("HaloB"));
                // A local sensor is given the folder, so the file is found through its serial
                // number. Virtual and remote connections are given the file path directly.
                const fs::path given = conn == Conn::Local ? folder : file_path;

                int remote_calls = 0;
                // The hook counts its calls, checks the serial and IP it receives, marks the
                // sensor as a Thimble and reports success. It is restored right after the manager
                // is built.
                auto previous = ConfigManager::set_remote_config_source(
                    [&](ConfigManager& local, const std::string& serial, const std::string& ip) {
                        ++remote_calls;
                        EXPECT_EQ(serial, "TXH1-0001");
                        EXPECT_EQ(ip, "127.0.0.1");
                        local.sensor_config.set_data(
                            {.sensor_type = SensorType::from_name("Thimble")});
                        return true;
                    });
                ConfigManagerOptions options{.config_path = given};
                if (conn == Conn::Local) options.cam_id = CamId(0);
                if (conn == Conn::Virtual) options.video_path = "recording.h5";
                if (conn == Conn::Remote) {
                    options.cam_id = CamId("TXH1-0001");
                    options.ip_address = "127.0.0.1";
                }
                CaptureStdout out;
                ConfigManager m(options);
                ConfigManager::set_remote_config_source(previous);

                // Only the source and failure lines are compared, and all other output is ignored.
                const auto lines = lines_with(out.lines(), {"Read config from", "Sensor config"});
                const std::string file_line =
                    "Read config from " + file_path.string() + " success!";
                const std::string flash_ok_line = "Read config from TXH1-0001: cam_id_0 success!";
                const std::string flash_bad_line = "Read config from TXH1-0001: cam_id_0 failed!";
                std::vector<std::string> expected;
                std::string type;
                // Worked out: a file wins for every connection kind. Without one, a local sensor
                // reads its flash, falling back to Halo with the failure line when the flash is
                // empty. A virtual source fails straight to Halo. A remote one prints nothing and
                // takes Thimble from the hook.
                if (file) {
                    expected = {file_line};
                    type = "HaloB";
                } else if (conn == Conn::Local) {
                    expected = {flash_ok ? flash_ok_line : flash_bad_line};
                    if (!flash_ok) expected.push_back(kFail);
                    type = flash_ok ? "Pellix" : "Halo";
                } else if (conn == Conn::Virtual) {
                    expected = {kFail};
                    type = "Halo";
                } else {
                    type = "Thimble";
                }
                EXPECT_EQ(lines, expected);
                EXPECT_EQ(m.sensor_config.sensor_type->name(), type);
                // Ready means the last source line is not the failure line. The remote case prints
                // no line at all and is ready.
                EXPECT_EQ(m.config_ready, expected.empty() || expected.back() != kFail);
                // The hook is asked once, and only for a remote sensor with no file.
                EXPECT_EQ(remote_calls, conn == Conn::Remote && !file ? 1 : 0);
                if (type == "Pellix") {
                    EXPECT_EQ(m.marker_config.x0, 25);
                    EXPECT_EQ(m.sensor_config.config_version, 2.0);
                    // Float literals widened to double are expected, because the factors come back
                    // from the flash at single precision: 1.1f, not 1.1.
                    EXPECT_EQ(*m.sensor_config.force_calibrate_param,
                              (std::vector<double>{1.1f, 1.2f, 1.3f}));
                }
            }
        }
    }
}

TEST(ConfigManagerSources, TypeRecognitionByPrefix) {
    // Serials chosen so that TXHB and TXTM resolve to HaloB and Thimble, XAB12Y contains Alpha's
    // prefix, and QQ-7 matches nothing.
    Devices devices({{"TXHB-0002", 2}, {"TXTM-0003", 3}, {"XAB12Y", 6}, {"QQ-7", 7}});
    TempDir dir;
    EnvGuard env("TAVEX_FLASH_DIR", (dir / "flash").string());
    // A default file for Alpha that holds a Pellix document, so reading it shows up as a type
    // change. It is removed at the end of the test.
    write_config(gui_config_dir() / "default_alpha", config_document("Pellix"));

    {  // HaloB: no default file; the (empty) flash is asked
        CaptureStdout out;
        ConfigManager m({.cam_id = CamId(2)});
        EXPECT_FALSE(m.config_ready);
        EXPECT_EQ(lines_with(out.lines(), {"Read config from"}),
                  std::vector<std::string>{"Read config from TXHB-0002: cam_id_2 failed!"});
        // The flash failed, yet the processing option 0.5 still comes from the HaloB camera file.
        EXPECT_EQ(m.kwargs.at("fineness"), Value(0.5));  // from the HaloB file
    }
    {  // Thimble: its default file is read and the flash is not asked
        CaptureStdout out;
        ConfigManager m({.cam_id = CamId(3)});
        EXPECT_TRUE(m.config_ready);
        EXPECT_EQ(m.sensor_config.sensor_type->name(), "Thimble");
        EXPECT_EQ(out.text().find("cam_id_"), std::string::npos);
    }
    {  // the same with a configuration file that fails: the flash is asked after all
        // A file that cannot be decrypted fails the file source, so the flash is asked after all,
        // and the empty flash leaves the manager not ready.
        write_text(dir / "broken", "garbage");
        CaptureStdout out;
        ConfigManager m({.cam_id = CamId(3), .config_path = dir / "broken"});
        EXPECT_FALSE(m.config_ready);
        EXPECT_NE(out.text().find("Read config from TXTM-0003: cam_id_3 failed!"),
                  std::string::npos);
    }
    {  // Alpha by a prefix inside the serial number: its rectified size and processing options
        CaptureStdout out;
        // rectify_size set to nullopt lets Alpha's 320x560 apply. The given fineness 0.3 beats the
        // file's 0.5, extra 7 still comes from the file, and binary_threshold keeps its default.
        ConfigManager m({.cam_id = CamId("XAB12Y"),
                         .rectify_size = std::nullopt,
                         .kwargs = Value::dict({{"fineness", 0.3}})});
        EXPECT_TRUE(m.config_ready);
        EXPECT_EQ(m.sensor_config.sensor_type->name(), "Pellix");  // from default_alpha
        EXPECT_EQ(m.rectify_config.width, 320);
        EXPECT_EQ(m.rectify_config.height, 560);
        EXPECT_EQ(m.kwargs.at("fineness"), Value(0.3));
        EXPECT_EQ(m.kwargs.at("extra"), Value(7));
        EXPECT_EQ(m.kwargs.at("binary_threshold"), Value(-0.025));
    }
    {
        CaptureStdout out;
        ConfigManager m({.cam_id = CamId(6)});  // a size was asked for: the file's is ignored
        EXPECT_EQ(m.rectify_config.width, 400);
        // Without a given value, Alpha's fineness 0.5 is used.
        EXPECT_EQ(m.kwargs.at("fineness"), Value(0.5));
    }
    {  // no file matches: every camera file is opened, the ".yaml" one never
        CaptureStdout out;
        // QQ-7 matches no prefix, so the sensor stays Halo with fineness 0.6.
        ConfigManager m({.cam_id = CamId(7)});
        EXPECT_EQ(m.sensor_config.sensor_type->name(), "Halo");
        EXPECT_EQ(m.kwargs.at("fineness"), Value(0.6));
    }
    fs::remove(gui_config_dir() / "default_alpha");
}

TEST(ConfigManagerSources, FirstListedPrefixWins) {
    // The serial contains both Alpha's and Beta's prefix, and each type has a default file naming
    // a different type.
    Devices devices({{"AB12ZZ9", 1}});
    TempDir dir;
    EnvGuard env("TAVEX_FLASH_DIR", (dir / "flash").string());
    write_config(gui_config_dir() / "default_alpha", config_document("Pellix"));
    write_config(gui_config_dir() / "default_beta", config_document("Thimble"));
    std::string first;
    // Directory iteration order is not fixed, so the expected type comes from whichever of Alpha
    // and Beta is listed first in this folder.
    for (const auto& entry : fs::directory_iterator(halo_config_dir())) {
        const std::string name = entry.path().filename().string();
        if (name == "Alpha" || name == "Beta") {
            first = name;
            break;
        }
    }
    CaptureStdout out;
    ConfigManager m({.cam_id = CamId(1)});
    EXPECT_EQ(m.sensor_config.sensor_type->name(), first == "Alpha" ? "Pellix" : "Thimble");
    fs::remove(gui_config_dir() / "default_alpha");
    fs::remove(gui_config_dir() / "default_beta");
}

TEST(ConfigManagerSources, RemoteDefaultSizeAndOptions) {
    Devices devices({});
    // A remote hook that fails leaves the defaults: with no size requested, rectified 200x350,
    // marker x0 20 and dy 37, fineness 0.6, and the failure line.
    auto previous = ConfigManager::set_remote_config_source(
        [](ConfigManager&, const std::string&, const std::string&) { return false; });
    CaptureStdout out;
    ConfigManager m(
        {.cam_id = CamId("R1"), .ip_address = "127.0.0.1", .rectify_size = std::nullopt});
    ConfigManager::set_remote_config_source(previous);
    EXPECT_EQ(m.rectify_config.width, 200);
    EXPECT_EQ(m.rectify_config.height, 350);
    EXPECT_EQ(m.marker_config.x0, 20);
    EXPECT_EQ(m.marker_config.dy, 37);
    EXPECT_EQ(m.kwargs.at("fineness"), Value(0.6));
    EXPECT_NE(out.text().find(kFail), std::string::npos);
}

// ---- files -------------------------------------------------------------------------------------

TEST(ConfigFiles, ResolvingThePath) {
    // Fixture: a plain file S1, a link pointing outside the folder, a subfolder, and a name with
    // punctuation and a space.
    TempDir dir;
    write_text(dir / "S1", "x");
    write_text(dir / "other.bin", "x");
    TempDir outside;
    write_text(outside / "secret", "x");
    fs::create_symlink(outside / "secret", dir / "LINK");
    fs::create_directories(dir / "sub");
    write_text(dir / "SN:01+A&B 2", "x");

    // A path that names a file is returned as given, whatever the serial. A folder is joined with
    // the serial only when that entry exists.
    EXPECT_EQ(ConfigManager::extractConfig(dir / "other.bin", "S1"), dir / "other.bin");
    EXPECT_EQ(ConfigManager::extractConfig(dir.path(), "S1"), dir / "S1");
    EXPECT_EQ(ConfigManager::extractConfig(dir.path(), "S2"), std::nullopt);
    // No serial, or a folder that does not exist, gives nullopt.
    EXPECT_EQ(ConfigManager::extractConfig(dir.path(), std::nullopt), std::nullopt);
    EXPECT_EQ(ConfigManager::extractConfig(dir / "missing", "S1"), std::nullopt);
    EXPECT_EQ(ConfigManager::extractConfig(dir.path(), "sub"), dir / "sub");  // any kind of entry
    EXPECT_EQ(ConfigManager::extractConfig(dir.path(), "SN:01+A&B 2"), dir / "SN:01+A&B 2");
    // Serial numbers are single path components, and what they name stays inside the folder.
    for (const char* bad : {"..", ".", "../S1", "sub/../S1", "", "S\t1", "LINK"}) {
        EXPECT_EQ(ConfigManager::extractConfig(dir.path(), bad), std::nullopt) << bad;
    }
    // With no folder, the current directory is searched as "."; the working directory is changed
    // for this check and then put back.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(ConfigManager::extractConfig(std::nullopt, "S1"), fs::path(".") / "S1");
    fs::current_path(cwd);
}

// Members are built in declaration order, so the empty device list is installed before the manager
// is constructed.
class ConfigFileRead : public ::testing::Test {
protected:
    Devices devices{{}};
    TempDir dir;
    std::unique_ptr<ConfigManager> m = quiet_manager();

    // Reads one file with output captured, optionally handing back the printed text, and returns
    // whether the read succeeded.
    bool read(const fs::path& path, std::string* output = nullptr) {
        CaptureStdout out;
        bool ok = m->readConfigFromFile(path);
        if (output) *output = out.text();
        return ok;
    }
};

TEST_F(ConfigFileRead, EncryptedAndYamlDocuments) {
    // Of the four extra values, only the first three become factors, and the version reads as 1.0.
    const Value doc = config_document("Thimble", Value::list({1.2, 0.8, 1.1, 9.0}));
    write_config(dir / "enc", doc);
    std::string out;
    // Set before reading to show that a file leaves the rectified size untouched.
    m->rectify_config.width = 200;
    ASSERT_TRUE(read(dir / "enc", &out));
    EXPECT_EQ(out, "Read config from " + (dir / "enc").string() + " success!\n");
    EXPECT_EQ(m->sensor_config.sensor_type->name(), "Thimble");
    EXPECT_EQ(*m->sensor_config.force_calibrate_param, (std::vector<double>{1.2, 0.8, 1.1}));
    EXPECT_EQ(m->sensor_config.config_version, 1.0);
    EXPECT_EQ(m->rectify_config.trans_x, 4);
    EXPECT_EQ(m->rectify_config.width, 200);  // the rectified size is not read
    EXPECT_EQ(m->marker_config.x0, 31);
    EXPECT_EQ(m->marker_config.nrow, 12);

    // Files ending in ".yaml" are parsed as YAML instead of being decrypted.
    const std::string yaml = yaml_dump(config_document("HaloB", Value::list({0.7, 0.9})));
    write_text(dir / "c.yaml", yaml);
    ASSERT_TRUE(read(dir / "c.yaml"));
    EXPECT_EQ(m->sensor_config.sensor_type->name(), "HaloB");
    // Fewer than three factors are completed, so the force model and the flash get three.
    EXPECT_EQ(*m->sensor_config.force_calibrate_param, (std::vector<double>{0.7, 0.9, 1.0}));

    // ".YAML" and ".yml" are not treated as YAML. Together with a wrong passcode and a document
    // without a type, each read prints the failed line and returns false.
    write_text(dir / "c.YAML", yaml);
    write_text(dir / "c.yml", yaml);
    write_config(dir / "other", doc, "SomeOtherPass123");
    write_config(dir / "no_type", Value::dict({{"MarkerConfig", Value::dict()}}));
    for (const char* name : {"c.YAML", "c.yml", "other", "no_type"}) {
        EXPECT_FALSE(read(dir / name, &out)) << name;
        EXPECT_EQ(out, "Read config from " + (dir / name).string() + " failed!\n");
    }
    // Failed reads leave the type from the last good read.
    EXPECT_EQ(m->sensor_config.sensor_type->name(), "HaloB");

    // A document without ExtraParams gives factors 1, 1, 1.
    write_config(dir / "defaults", config_document("Halo"));
    ASSERT_TRUE(read(dir / "defaults"));
    EXPECT_EQ(*m->sensor_config.force_calibrate_param, (std::vector<double>{1.0, 1.0, 1.0}));

    // Hand-written YAML may give fractional margins; they reach the rectifier as they are.
    Value fractional = config_document("Halo");
    Value rect = fractional.at("RectifyConfig");
    rect.set("padding", Value::list({10.5, 20, 30, 40.25}));
    fractional.set("RectifyConfig", rect);
    write_text(dir / "f.yaml", yaml_dump(fractional));
    ASSERT_TRUE(read(dir / "f.yaml"));
    EXPECT_EQ(m->rectify_config.padding, (std::vector<double>{10.5, 20, 30, 40.25}));
    // Making the rectified size equal to the marker size keeps the scale at 1, so the padding
    // reaches the rectifier unscaled.
    m->rectify_config.width = m->marker_config.width;
    m->rectify_config.height = m->marker_config.height;
    EXPECT_EQ(m->calc_rectify_params().pad, (Pad{10.5, 20, 30, 40.25}));
}

TEST_F(ConfigFileRead, ErrorsAfterTheDocumentIsReadReachTheCaller) {
    // An unknown type name throws KeyError to the caller instead of printing the failed line.
    Value doc = config_document("Nonexistent");
    write_config(dir / "unknown", doc);
    std::string out;
    EXPECT_THROW(read(dir / "unknown", &out), KeyError);

    doc = config_document("Pellix");
    Value rect = doc.at("RectifyConfig");
    // trans_x -3.7 is read as -3, and a fractional marker x0 throws TypeError after the type and
    // rectify record were taken.
    rect.set("trans_x", -3.7);
    doc.set("RectifyConfig", rect);
    doc.set("MarkerConfig", Value::dict({{"x0", 1.5}}));
    write_config(dir / "bad_marker", doc);
    EXPECT_THROW(read(dir / "bad_marker"), TypeError);
    EXPECT_EQ(m->sensor_config.sensor_type->name(), "Pellix");  // earlier steps stay
    EXPECT_EQ(m->rectify_config.trans_x, -3);
}

TEST_F(ConfigFileRead, WrittenFileReadsBack) {
    // Sets a value in every record so that the read-back comparison covers all of them.
    m->sensor_config.set_data({.sensor_type = SensorType::from_name("Pellix"),
                               .force_calibrate_param = std::vector<double>{1.25, 0.5, 2.0}});
    m->rectify_config.rot = 1.5;
    m->rectify_config.trans_x = -2;
    m->rectify_config.trans_y = 6;
    m->rectify_config.scale = 1.05;
    m->rectify_config.padding = {1, 2, 3, 4};
    m->marker_config = MarkerConfig{.x0 = 22, .dx = 44.5, .theta = 1.25, .min_area = 45};
    // The existing file is replaced, and only S9 remains in the folder afterwards.
    write_text(dir / "S9", "old contents");
    {
        CaptureStdout quiet;
        m->writeConfigToFile(dir / "S9");
    }
    // Written through a temporary file and a rename: nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"S9"});

    // A fresh manager reads the file, and its records must equal the written ones field by field.
    auto n = quiet_manager();
    CaptureStdout quiet;
    ASSERT_TRUE(n->readConfigFromFile(dir / "S9"));
    EXPECT_EQ(n->sensor_config.sensor_type->name(), "Pellix");
    EXPECT_EQ(n->sensor_config.force_calibrate_param, m->sensor_config.force_calibrate_param);
    EXPECT_EQ(n->rectify_config.to_dict(), m->rectify_config.to_dict());
    EXPECT_EQ(n->marker_config.to_dict(), m->marker_config.to_dict());
}

// ---- flash source ------------------------------------------------------------------------------

class FlashSource : public FlashFolder {
protected:
    // Each test gets an empty device list, a fresh manager, and the empty flash folder from
    // FlashFolder.
    Devices devices{{}};
    std::unique_ptr<ConfigManager> m = quiet_manager();

    // Fills one index: the marker record (x0 25, theta 0.1) unless skipped, a rectify record with
    // trans_x 2, the type, and the extra values.
    void store(int index, const std::string& type, std::vector<double> extra, bool marker = true) {
        if (marker) MarkerConfig{.x0 = 25, .theta = 0.1}.write_flash(index);
        RectifyConfig{.trans_x = 2}.write_flash(index);
        manager.setSensorType(index, type);
        manager.saveExtraParams(index, extra);
    }
};

TEST_F(FlashSource, ReadsTheFourItems) {
    {
        CaptureStdout out;
        // With no index and no serial, the read fails without printing anything.
        EXPECT_FALSE(m->readConfigFromFlash());
        EXPECT_EQ(out.text(), "");
    }
    attach_flash_device(flash.path(), 0, "TXH1-0001");
    store(0, "Pellix", {1.2, 0.9, 1.1, 3});
    {
        CaptureStdout out;
        // The success line names the serial and the index as "cam_id_<index>".
        EXPECT_TRUE(m->readConfigFromFlash(0, "TXH1-0001"));
        EXPECT_EQ(out.text(), "Read config from TXH1-0001: cam_id_0 success!\n");
    }
    EXPECT_EQ(m->sensor_config.sensor_type->name(), "Pellix");
    EXPECT_EQ(*m->sensor_config.force_calibrate_param, (std::vector<double>{1.2f, 0.9f, 1.1f}));
    EXPECT_EQ(m->sensor_config.config_version, 3.0);
    EXPECT_EQ(m->rectify_config.trans_x, 2);
    EXPECT_EQ(m->marker_config.x0, 25);
    // 0.10000000149011612 is 0.1f widened to double, so theta is kept at single precision.
    EXPECT_EQ(m->marker_config.theta, 0.10000000149011612);

    // Only an index: every item falls back to the legacy library, whose extra values are ones.
    CaptureStdout out;
    // Without a serial, each of the four items prints a fallback line, the serial prints as None,
    // and the factors and version become 1.
    EXPECT_TRUE(m->readConfigFromFlash(0));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "new flash read fail, fallback.", "new flash read fail, fallback.",
                               "new flash read fail, fallback.", "new flash read fail, fallback.",
                               "Read config from None: cam_id_0 success!"}));
    EXPECT_EQ(*m->sensor_config.force_calibrate_param, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(m->sensor_config.config_version, 1.0);
}

TEST_F(FlashSource, FailuresKeepWhatWasReadBefore) {
    attach_flash_device(flash.path(), 1, "S-1");
    // An unknown type fails the read, and the sensor stays Halo.
    store(1, "Unknown", {1, 1, 1, 1});
    {
        CaptureStdout out;
        EXPECT_FALSE(m->readConfigFromFlash(1, "S-1"));
        EXPECT_EQ(out.text(), "Read config from S-1: cam_id_1 failed!\n");
        EXPECT_EQ(m->sensor_config.sensor_type->name(), "Halo");  // unchanged
    }
    attach_flash_device(flash.path(), 2, "S-2");
    store(2, "Thimble", {1.5, 1, 1, 4}, /*marker=*/false);
    CaptureStdout out;
    // The marker record is missing: an unfilled record is no data, not a zero-width lattice.
    EXPECT_FALSE(m->readConfigFromFlash(2, "S-2"));
    EXPECT_EQ(m->sensor_config.sensor_type->name(), "Thimble");
    EXPECT_EQ(m->sensor_config.config_version, 4.0);
    EXPECT_EQ(m->rectify_config.trans_x, 2);
    EXPECT_EQ(m->marker_config.width, 400);
}

TEST_F(FlashSource, WriteThenRead) {
    attach_flash_device(flash.path(), 5, "TXHB-0005");
    // Writes every item to index 5, then reads them back through a second manager.
    m->sensor_config.set_data({.sensor_type = SensorType::from_name("HaloB"),
                               .force_calibrate_param = std::vector<double>{1.5, 0.75, 1.25},
                               .config_version = 2});
    m->marker_config.dx = 43.7;
    m->rectify_config.padding = {8, 8, 4, 4};
    EXPECT_EQ(m->writeConfigToFlash(5), true);

    auto n = quiet_manager();
    CaptureStdout out;
    ASSERT_TRUE(n->readConfigFromFlash(5, "TXHB-0005"));
    EXPECT_EQ(n->sensor_config.sensor_type->name(), "HaloB");
    EXPECT_EQ(*n->sensor_config.force_calibrate_param, (std::vector<double>{1.5, 0.75, 1.25}));
    EXPECT_EQ(n->sensor_config.config_version, 2.0);
    // dx 43.7 comes back as 43, while the padding survives as written.
    EXPECT_EQ(n->marker_config.dx, 43);
    EXPECT_EQ(n->rectify_config.padding, (std::vector<double>{8, 8, 4, 4}));
}

TEST_F(FlashSource, WriteErrorsAreReported) {
    // Without factors the write returns nullopt and prints the error. The marker record and the
    // Halo type written before that step stay on the flash.
    m->sensor_config.force_calibrate_param.reset();
    {
        CaptureStdout out;
        EXPECT_EQ(m->writeConfigToFlash(0), std::nullopt);
        EXPECT_EQ(out.text(), "write flash error: 'NoneType' object is not iterable\n");
    }
    EXPECT_TRUE(manager.readMarkerConfig(0));  // written before the error
    EXPECT_EQ(manager.getSensorType(0), "Halo");

    // A rectify record that the library refuses fails the write.
    m->sensor_config.force_calibrate_param = std::vector<double>{1, 1, 1};
    // With TAVEX_FLASH_DIR unset, the rectify write is refused, and only the printed prefix is
    // checked.
    EnvGuard no_flash("TAVEX_FLASH_DIR", std::nullopt);
    CaptureStdout out;
    EXPECT_EQ(m->writeConfigToFlash(1), std::nullopt);
    EXPECT_EQ(out.text().rfind("write flash error: ", 0), 0u) << out.text();
}

// ---- serving computer and rectifier ------------------------------------------------------------

TEST(ConfigManagerRemote, TakesTheRemoteRecordsWithTheLocalRectifiedSize) {
    Devices devices({});
    // The local manager asks for a rectified size of 200x350. The remote one carries an Alpha
    // type, factors, a version, has_marker off and edited records.
    auto local = quiet_manager({.rectify_size = SizePair{200, 350}});
    auto remote = quiet_manager();
    remote->sensor_config.set_data({.sensor_type = SensorType::from_name("Alpha"),
                                    .force_calibrate_param = std::vector<double>{2, 3, 4},
                                    .config_version = 7});
    remote->sensor_config.has_marker = false;
    remote->marker_config.x0 = 99;
    remote->rectify_config.rot = 3.0;
    // Applying copies the type, the given serial, factors, has_marker, and the marker and rectify
    // records. The raw width comes from the local Alpha file, the version is not copied, and the
    // local rectified size stays.
    local->applyRemoteConfig(*remote, "R-1");
    EXPECT_EQ(local->sensor_config.sensor_type->name(), "Alpha");
    EXPECT_EQ(local->sensor_config.serial_number, "R-1");
    EXPECT_EQ(local->sensor_config.width, 800);  // from the local camera file of that type
    EXPECT_EQ(*local->sensor_config.force_calibrate_param, (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(local->sensor_config.config_version, std::nullopt);
    EXPECT_FALSE(local->sensor_config.has_marker);
    EXPECT_EQ(local->marker_config.x0, 99);
    EXPECT_EQ(local->rectify_config.rot, 3.0);
    EXPECT_EQ(local->rectify_config.width, 200);
    EXPECT_EQ(local->rectify_config.height, 350);
}

// Table-driven check of calc_rectify_params: the image size, the scaled padding and the scaled
// source grid.
TEST(ConfigManagerRectify, ParametersOfTheRectifier) {
    Devices devices({});
    auto m = quiet_manager();
    struct Case {
        std::optional<int> raw_w, raw_h;
        double sx, sy;
        SizePair rect, marker;
        std::array<double, 4> pad;
    };
    // Worked out: raw 1280x960 over the default 640x480 scales the grid by 2, and 640x360 scales y
    // by 0.75. Rectified 200x350 against marker 400x700 halves every margin. A marker height of
    // 350 against 700 doubles the first two margins and leaves the last two unchanged.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 1, 1, {400, 700}, {400, 700}, {10, 20, 30, 40}},
        {1280, 960, 2, 2, {200, 350}, {400, 700}, {5, 10, 15, 20}},
        {640, 480, 1, 1, {400, 700}, {400, 350}, {20, 40, 30, 40}},
        {640, 360, 1, 0.75, {400, 700}, {400, 700}, {10, 20, 30, 40}},
    };
    // The unscaled grid, against which every x and y component must equal base times sx and sy
    // exactly.
    const cv::Mat base = m->rectify_config.get_grid();
    for (const Case& k : cases) {
        m->sensor_config.width = k.raw_w;
        m->sensor_config.height = k.raw_h;
        m->rectify_config.width = k.rect[0];
        m->rectify_config.height = k.rect[1];
        m->rectify_config.padding = {10, 20, 30, 40};
        m->marker_config.width = k.marker[0];
        m->marker_config.height = k.marker[1];
        RectifySetOptions p = m->calc_rectify_params();
        EXPECT_EQ(p.img_sz, cv::Size(k.rect[0], k.rect[1]));
        EXPECT_EQ(p.pad, k.pad);
        ASSERT_TRUE(p.src_grid);
        const cv::Mat& grid = *p.src_grid;
        ASSERT_EQ(grid.size(), base.size());
        for (int r = 0; r < base.rows; ++r) {
            for (int c = 0; c < base.cols; ++c) {
                EXPECT_EQ(grid.at<cv::Vec2d>(r, c)[0], base.at<cv::Vec2d>(r, c)[0] * k.sx);
                EXPECT_EQ(grid.at<cv::Vec2d>(r, c)[1], base.at<cv::Vec2d>(r, c)[1] * k.sy);
            }
        }
    }
}

}  // namespace
}  // namespace tavex
