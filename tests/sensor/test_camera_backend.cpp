/*
 * Tests the camera back ends: the factory registry and its error for an unknown source, a postRead
 * hook that fails a read, presets loaded from camera files in the folder named by
 * TAVEX_PACKAGE_DIR, property access by name or position, and read time-outs. LoggedCapture wraps
 * a real back end class and replaces its device calls with log lines. Tests can then compare the
 * exact order of opens, sets and releases. PresetPackage and preset() write the camera files, and
 * a SensorTypeRegistry over a folder supplies the types whose names select those files.
 */
#include "halo/cameraBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../support/test_support.h"
#include "camera_fixtures.h"
#include "halo/cameraProbe.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;
using namespace std::chrono_literals;

// A package folder with camera files of our own choosing, and the sensor types they define.
struct PresetPackage {
    // Declared before `config` on purpose: members are initialized in declaration order, and
    // `config` is built from `dir.path()`.
    TempDir dir;
    std::filesystem::path config = dir.path() / "halo" / "config";
    // Builds the halo/config layout the back ends look in once TAVEX_PACKAGE_DIR points at `dir`;
    // without it construction throws FileNotFoundError, as the MissingConfigFolder test shows.
    PresetPackage() { std::filesystem::create_directories(config); }
    // The tests call this again with an existing name (Kelp) to give a type new preset content
    // before reopening it.
    void add(const std::string& name, const Value& content) {
        write_camera_file(config / name, content);
    }
};

// Entries stay in the order given, which is the "file order" the preset tests expect the sets to
// follow.
Value preset(std::vector<std::pair<std::string, Value>> entries) {
    std::vector<std::pair<Value, Value>> items;
    for (auto& [k, v] : entries) items.emplace_back(Value(k), std::move(v));
    return Value::dict(std::move(items));
}

// The V4L2 back end with its device calls written to a log instead of a device.
template <class Base>
class LoggedCapture : public Base {
public:
    // With the default read_time of 0 ms, reads return at once; a longer value makes reads slow
    // enough to hit a time-out.
    LoggedCapture(int cam_id, cv::Size size, SensorType type, std::vector<std::string>* log,
                  std::chrono::milliseconds read_time = 0ms)
        : Base(cam_id, size, type), log_(log), read_time_(read_time) {}

    // Writes the base class's read time-out in seconds, so a test can force a time-out or rule one
    // out.
    void set_time_out(double seconds) { this->time_out_ = seconds; }

protected:
    // Logs "open <api> <cam id> <WxH>" instead of opening a device, so the test sees which capture
    // API and size were requested.
    void open_capture(int cap_api) override {
        log_->push_back("open " + std::to_string(cap_api) + " " + std::to_string(this->cam_id()) +
                        " " + size_text(this->img_size()));
    }
    // The sleep stands for device latency and is what trips the time-out; the frame always carries
    // tag 4 so tests can recognise it.
    bool capture_read(cv::Mat& frame) override {
        std::this_thread::sleep_for(read_time_);
        frame = tagged_frame(4);
        return true;
    }
    // Each set is logged, but the device refuses it; the opens must still succeed, so a refusal
    // may not show up anywhere but in this log.
    bool capture_set(int property, double value) override {
        log_->push_back("set " + std::to_string(property) + " " + std::to_string(value));
        return false;  // the device refuses: no sign of it may come out
    }
    // Returning the property id times ten lets a test tell from getProperty's result which OpenCV
    // property a name or position resolved to.
    double capture_get(int property) override { return property * 10.0; }
    void capture_release() override { log_->push_back("release"); }

private:
    std::vector<std::string>* log_;
    std::chrono::milliseconds read_time_;
};

// Must use the same std::to_string formatting as capture_set, because a double prints with six
// decimals (-6.5 becomes "-6.500000").
std::string set_line(int property, double value) {
    return "set " + std::to_string(property) + " " + std::to_string(value);
}

// The registry order is checked as well as its contents.
TEST(CameraBackendFactory, RegistryHoldsTheKitsBackEndsInOrder) {
    EXPECT_EQ(CameraBackendFactory::list_backends(),
              (std::vector<CameraSource>{CameraSource::CV2_DSHOW, CameraSource::CV2_MSMF,
                                         CameraSource::CV2_V4L2, CameraSource::AV_V4L2}));
}

// A source with no registered back end (cast from 9) throws ValueError with the number in the
// message; a registered one keeps the id, size and type it was given, has a 0.5 s time-out, and
// opens the scripted device exactly once.
TEST(CameraBackendFactory, CreatesRegisteredBackEndsOnly) {
    camera_test_package();
    const SensorType halo = SensorType::from_name("Halo");
    try {
        CameraBackendFactory::create(static_cast<CameraSource>(9), 0, {640, 480}, halo);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Backend 9 is not registered.");
    }

    ScriptedDevice device;
    auto backend = CameraBackendFactory::create(CameraSource::CV2_V4L2, 3, {320, 240}, halo);
    EXPECT_EQ(backend->cam_id(), 3);
    EXPECT_EQ(backend->img_size(), cv::Size(320, 240));
    EXPECT_EQ(backend->sensor_type(), halo);
    EXPECT_EQ(backend->timeOut(), 0.5);
    EXPECT_EQ(device.script->opened.load(), 1);
}

TEST(CameraBackend, PostReadCanFailAReadAndKeepItsFrame) {
    camera_test_package();
    // postRead sees whether the read succeeded and returns the final result; returning false must
    // fail the read without dropping the frame it read.
    struct Refusing : ScriptedBackend {
        using ScriptedBackend::ScriptedBackend;
        bool postRead(bool) override { return false; }
    };
    auto script = std::make_shared<DeviceScript>();
    script->push_frames(1, 8);
    Refusing backend(0, {640, 480}, SensorType::from_name("Halo"), script);
    auto [ok, frame] = backend.read();
    EXPECT_FALSE(ok);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame_tag(*frame), 8);
}

// Each camera file holds a linux and a win preset (camera_file's first and second argument).
// Opening a back end stores both in a table shared across back ends, keyed by platform and type
// name.
TEST(CameraBackend, PresetsComeFromTheMatchingCameraFilesOnly) {
    PresetPackage pkg;
    pkg.add("Kelp", camera_file(preset({{"exposure", Value(-5)}}), preset({{"hue", Value(2)}})));
    pkg.add("Reed", camera_file(preset({{"exposure", Value(-1)}}), preset({})));
    // Fern's file has only a linux entry under cam_params, with no win entry.
    pkg.add("Fern", Value::dict({{Value("cam_params"),
                                  Value::dict({{Value("linux"), preset({{"hue", Value(1)}})}})}}));
    SensorTypeRegistry types(pkg.config);
    EnvGuard guard("TAVEX_PACKAGE_DIR", pkg.dir.path().string());
    std::vector<std::string> log;
    auto open = [&](const std::string& type) {
        return CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(0, cv::Size(640, 480),
                                                                       types.at(type), &log);
    };

    open("Kelp");
    EXPECT_EQ(CameraBackend::param_preset("linux", "Kelp"),
              (PropertyPreset{{"exposure", Value(-5)}}));
    EXPECT_EQ(CameraBackend::param_preset("win", "Kelp"), (PropertyPreset{{"hue", Value(2)}}));
    // Reed's file exists but Reed has not been opened yet, so it has no entry.
    EXPECT_FALSE(CameraBackend::param_preset("linux", "Reed"));

    // Opening another type adds its entries; opening the first again replaces only its own.
    open("Reed");
    // Kelp's file is rewritten, so reopening Kelp must reload it, while Reed's stored entry stays
    // as it was.
    pkg.add("Kelp", camera_file(preset({{"exposure", Value(-9)}}), preset({})));
    open("Kelp");
    EXPECT_EQ(CameraBackend::param_preset("linux", "Kelp"),
              (PropertyPreset{{"exposure", Value(-9)}}));
    EXPECT_EQ(CameraBackend::param_preset("linux", "Reed"),
              (PropertyPreset{{"exposure", Value(-1)}}));

    // "linux" without "win": the construction fails after the linux preset was stored.
    EXPECT_THROW(open("Fern"), KeyError);
    EXPECT_EQ(CameraBackend::param_preset("linux", "Fern"), (PropertyPreset{{"hue", Value(1)}}));
    EXPECT_FALSE(CameraBackend::param_preset("win", "Fern"));
}

// The type name comes from a file called "Moss" in a separate folder, and the config file is
// "moss". They match ignoring case, and the preset is stored under the config file's spelling, not
// the type's.
TEST(CameraBackend, FileNamesMatchTheTypeIgnoringCase) {
    PresetPackage pkg;
    pkg.add("moss", camera_file(preset({{"hue", Value(4)}}), preset({})));
    TempDir names;
    std::ofstream(names.path() / "Moss").put('x');
    SensorTypeRegistry types(names.path());
    EnvGuard guard("TAVEX_PACKAGE_DIR", pkg.dir.path().string());
    std::vector<std::string> log;
    CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(0, cv::Size(640, 480), types.at("Moss"),
                                                            &log);
    EXPECT_EQ(CameraBackend::param_preset("linux", "moss"), (PropertyPreset{{"hue", Value(4)}}));
    EXPECT_FALSE(CameraBackend::param_preset("linux", "Moss"));
}

TEST(CameraBackend, MissingConfigFolderFailsTheConstruction) {
    TempDir empty;
    std::ofstream(empty.path() / "Halo").put('x');
    SensorTypeRegistry halo_types(empty.path());
    EnvGuard guard("TAVEX_PACKAGE_DIR", empty.path().string());  // no halo/config inside
    std::vector<std::string> log;
    EXPECT_THROW((CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(
                     0, cv::Size(640, 480), halo_types.at("Halo"), &log)),
                 FileNotFoundError);
}

// Kelp's linux preset applies auto_exposure, then exposure given as the string "-6.5", parsed to a
// number. Its win preset (hue) is never applied by the V4L2 back end.
TEST(CV2ApiBackend, OpensAtTheRequestedSizeAndAppliesThePresetInFileOrder) {
    PresetPackage pkg;
    pkg.add("Kelp", camera_file(preset({{"auto_exposure", Value(1)}, {"exposure", Value("-6.5")}}),
                                preset({{"hue", Value(2.5)}})));
    pkg.add("Reed",
            camera_file(preset({{"hue", Value(1)}, {"gain", Value(2)}, {"exposure", Value(3)}}),
                        preset({})));
    pkg.add("Rush", camera_file(preset({{"hue", Value("bright")}}), preset({})));
    SensorTypeRegistry types(pkg.config);
    EnvGuard guard("TAVEX_PACKAGE_DIR", pkg.dir.path().string());

    std::vector<std::string> log;
    CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(2, cv::Size(400, 300), types.at("Kelp"),
                                                            &log);
    EXPECT_EQ(log, (std::vector<std::string>{"open " + std::to_string(cv::CAP_V4L2) + " 2 400x300",
                                             set_line(cv::CAP_PROP_AUTO_EXPOSURE, 1),
                                             set_line(cv::CAP_PROP_EXPOSURE, -6.5)}));

    // A name outside the property table stops the preset at that entry.
    log.clear();
    EXPECT_THROW((CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(0, cv::Size(640, 480),
                                                                          types.at("Reed"), &log)),
                 KeyError);
    EXPECT_EQ(log.back(), set_line(cv::CAP_PROP_HUE, 1));
    // A text value that is not a number ("bright") throws ValueError instead.
    EXPECT_THROW((CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(0, cv::Size(640, 480),
                                                                          types.at("Rush"), &log)),
                 ValueError);

    // Media Foundation: preset through DirectShow, which is closed, then frames through MSMF.
    log.clear();
    // Reads take 30 ms here, so the 1 ms time-out set below would fail them if Media Foundation
    // reads were timed.
    auto msmf = CameraBackend::open<LoggedCapture<WinCV2MSMFBackend>>(1, cv::Size(640, 480),
                                                                      types.at("Kelp"), &log, 30ms);
    // The win preset is applied through a DirectShow capture that is released before the MSMF
    // capture used for frames is opened, all on camera 1.
    EXPECT_EQ(log,
              (std::vector<std::string>{"open " + std::to_string(cv::CAP_DSHOW) + " 1 640x480",
                                        set_line(cv::CAP_PROP_HUE, 2.5), "release",
                                        "open " + std::to_string(cv::CAP_MSMF) + " 1 640x480"}));
    msmf->set_time_out(0.001);
    EXPECT_TRUE(msmf->read().first);  // no time-out on Media Foundation reads
}

// Pellix has ten properties. Positions 0 to 9 count from the front and -1 to -10 from the back, so
// 9 and -1 both give auto_exposure; 10 and -11 are out of range.
TEST(CV2ApiBackend, PropertiesByNameOrPosition) {
    camera_test_package();
    std::vector<std::string> log;
    auto backend = CameraBackend::open<LoggedCapture<LinuxCV2V4L2Backend>>(
        0, cv::Size(640, 480), SensorType::from_name("Pellix"), &log);
    EXPECT_EQ(backend->getProperty(0), backend->getProperty("brightness"));
    EXPECT_EQ(backend->getProperty(9), cv::CAP_PROP_AUTO_EXPOSURE * 10);
    EXPECT_EQ(backend->getProperty(-1), cv::CAP_PROP_AUTO_EXPOSURE * 10);
    EXPECT_EQ(backend->getProperty(-10), cv::CAP_PROP_BRIGHTNESS * 10);
    EXPECT_THROW(backend->getProperty(10), IndexError);
    EXPECT_THROW(backend->getProperty(-11), IndexError);
    EXPECT_THROW(backend->getProperty("gain"), KeyError);

    log.clear();
    // String values are trimmed and parsed, so " 4600 " is set as 4600; a list value throws
    // TypeError, and a name outside the table throws KeyError.
    backend->setProperty("exposure", 5);
    backend->setProperty("white_balance_t", " 4600 ");
    EXPECT_EQ(log, (std::vector<std::string>{set_line(cv::CAP_PROP_EXPOSURE, 5),
                                             set_line(cv::CAP_PROP_WB_TEMPERATURE, 4600)}));
    EXPECT_THROW(backend->setProperty("gain", 1), KeyError);
    EXPECT_THROW(backend->setProperty("hue", Value::list()), TypeError);
}

// A 60 ms read against a 30 ms time-out: the read reports failure but still returns its frame,
// tagged 4.
TEST(WinCV2DSHOWBackend, SlowReadsFailButKeepTheirFrame) {
    camera_test_package();
    const SensorType pellix = SensorType::from_name("Pellix");
    std::vector<std::string> log;
    auto slow = CameraBackend::open<LoggedCapture<WinCV2DSHOWBackend>>(0, cv::Size(640, 480),
                                                                       pellix, &log, 60ms);
    slow->set_time_out(0.03);
    auto [ok, frame] = slow->read();
    EXPECT_FALSE(ok);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame_tag(*frame), 4);

    auto quick =
        CameraBackend::open<LoggedCapture<WinCV2DSHOWBackend>>(0, cv::Size(640, 480), pellix, &log);
    // A 60 s time-out leaves ample margin for a read with no sleep, even on a slow machine.
    quick->set_time_out(60);  // a read that takes no time of its own beats it on any machine
    EXPECT_TRUE(quick->read().first);
    // The log's first line comes from the slow back end's open and shows the DirectShow API was
    // used.
    EXPECT_EQ(log.front(), "open " + std::to_string(cv::CAP_DSHOW) + " 0 640x480");
}

#ifndef _WIN32
// Off Windows, the factory still builds both Windows back ends, but their reads fail and release
// must not throw.
TEST(WinCV2DSHOWBackend, WindowsCaptureOpensNothingElsewhere) {
    camera_test_package();
    for (CameraSource api : {CameraSource::CV2_DSHOW, CameraSource::CV2_MSMF}) {
        SCOPED_TRACE(to_string(api));
        auto backend =
            CameraBackendFactory::create(api, 0, {640, 480}, SensorType::from_name("Pellix"));
        EXPECT_FALSE(backend->read().first);
        backend->release();
    }
}
#endif

}  // namespace
}  // namespace tavex
