// A remote sensor end to end: the test sensor server in its own process replays a recording, and
// Sensor::create opens it by serial number and address over loopback DDS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "../ambra/capture.h"
#include "../ambra/loopback_only.h"
#include "../support/child_process.h"
#include "../support/ctest_env.h"
#include "../support/test_support.h"
#include "halo/fem/fem.h"
#include "halo/remoteCamera.h"
#include "syntheticGel.h"
#include "tavexInfer/markerTracker.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/dataProcessor.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/settings.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using OT = OutputType;
using testing::ChildProcess;
using testing::ctest_path;
using testing::EnvGuard;
using testing::TempDir;

// Frame 0 is the reference, frame 1 the marker check (no contact yet), frame 2 a deep press: the
// frame a sensor opened on this recording reads first.
class RemoteSensorTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        samplegen::PressScene scene;
        scene.frames = 5;
        scene.rest_frames = 1;
        samplegen::write_sample_recording(recording(), scene);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static fs::path recording() { return dir_->path() / "press.h5"; }

protected:
    // A server for a serial number and an address of this test alone.
    std::unique_ptr<ChildProcess> start_server(std::vector<std::string> switches) {
        serial_ = unique_name("SN");
        ip_ = unique_name("ip");
        std::vector<std::string> args{"--serial", serial_,       "--ip",
                                      ip_,        "--recording", recording().string()};
        args.insert(args.end(), switches.begin(), switches.end());
        auto server = std::make_unique<ChildProcess>(ctest_path("SENSOR_SERVER"), args);
        EXPECT_TRUE(server->wait_for("READY")) << server->output();
        return server;
    }
    std::shared_ptr<Sensor> open_remote() {
        return Sensor::create({.cam_id = serial_,
                               .use_gpu = false,
                               .rectify_size = std::array<int, 2>{400, 700},
                               .ip_address = ip_});
    }
    static std::shared_ptr<Sensor> open_local() {
        return Sensor::create(
            {.cam_id = std::nullopt, .use_gpu = false, .video_path = recording().string()});
    }

    std::string serial_;
    std::string ip_;

private:
    static inline std::unique_ptr<TempDir> dir_;
};

void expect_same(const SensorValue& remote, const SensorValue& local, const char* what) {
    if (const auto* v = std::get_if<std::vector<double>>(&local)) {
        EXPECT_EQ(std::get<std::vector<double>>(remote), *v) << what;
        return;
    }
    const cv::Mat& r = value_mat(remote);
    const cv::Mat& l = value_mat(local);
    ASSERT_EQ(r.type(), l.type()) << what;
    ASSERT_EQ(r.size(), l.size()) << what;
    EXPECT_EQ(cv::norm(r, l, cv::NORM_INF), 0.0) << what;
}

// What a request that finds no fresh map ends with.
const std::string kNoFreshMap = "Remote data fetch failed, check connection";

// The text of the RuntimeError one request of `type` ends with; empty when it found data.
std::string failure_of(Sensor& sensor, OT type) {
    try {
        sensor.selectSensorInfo(type);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

// Requests of `type` until one fails. Each request ends by itself, the runner reading the camera a
// bounded number of times (one that hung would end the test at its time limit); the guard only
// stops requests that go on finding data.
struct FirstFailure {
    std::string text;  // empty when every request found data until the guard
    int served = 0;    // requests that found data before it
};
FirstFailure first_failure(Sensor& sensor, OT type) {
    FirstFailure failure;
    const auto guard = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < guard) {
        failure.text = failure_of(sensor, type);
        if (!failure.text.empty()) break;
        ++failure.served;
    }
    return failure;
}

// Both force models measured from the same rest state: the rest lattice and a flat gel.
void rest_baseline(Sensor& sensor) {
    cv::Mat lattice;
    sensor._flow_tracker()->grid_init().convertTo(lattice, CV_32F);
    const cv::Mat flip = convertMarkerToFem(lattice, sensor.grid_coord_size());
    const cv::Mat flat = cv::Mat::zeros(sensor.rectify_size(), CV_32F);
    sensor._fem()->clear_disp_init();
    sensor._fem()->get_approx_force(flip, flat, {1, 1, 1});
}

TEST_F(RemoteSensorTest, OutputsEqualALocalSensorsOnTheHeldFrame) {
    auto server = start_server({"--hold-first-frame"});
    testing::CoutCapture out;
    auto remote = open_remote();
    auto local = open_local();
    EXPECT_TRUE(contains(out.text(), "Remote sensor " + serial_ + " initialized successfully."));
    EXPECT_EQ(remote->config().sensor_config.connection_type, ConnectionType::Remote);
    EXPECT_EQ(remote->_infer_engine(), nullptr);
    EXPECT_TRUE(remote->has_marker());  // the server's marker check

    // The configuration came from the server's sensor: the same as the local one's.
    EXPECT_EQ(remote->sensor_type(), local->sensor_type());
    EXPECT_EQ(remote->config().marker_config.to_dict(), local->config().marker_config.to_dict());
    EXPECT_EQ(remote->fetchRectifyConfig(), local->fetchRectifyConfig());
    EXPECT_EQ(remote->config().sensor_config.serial_number, serial_);

    rest_baseline(*remote);
    rest_baseline(*local);
    const std::vector<OT> types{OT::Rectify,  OT::Depth, OT::Marker2D,      OT::Marker2DFlip,
                                OT::Marker3D, OT::Force, OT::ForceResultant};
    const auto r = remote->selectSensorInfo(types);
    const auto l = local->selectSensorInfo(types);
    const char* names[] = {"Rectify",  "Depth", "Marker2D",      "Marker2DFlip",
                           "Marker3D", "Force", "ForceResultant"};
    for (std::size_t i = 0; i < types.size(); ++i) expect_same(r[i], l[i], names[i]);
    // The held frame is pressed: the outputs are not trivial.
    double lo = 0, hi = 0;
    cv::minMaxLoc(value_mat(r[1]), &lo, &hi);
    EXPECT_GT(hi - lo, 0.1);
    EXPECT_GT(std::abs(std::get<std::vector<double>>(r[6])[2]), 1.0);
    // Received lattices moved the tracker as local requests do.
    EXPECT_EQ(cv::norm(remote->_flow_tracker()->grid_curr(), local->_flow_tracker()->grid_curr(),
                       cv::NORM_INF),
              0.0);
    EXPECT_TRUE(remote->getNetworkStatus());
}

TEST_F(RemoteSensorTest, RuntimeExportOfTheServerReadsBackAsASolver) {
    auto server = start_server({"--hold-first-frame"});
    testing::CoutCapture out;
    auto remote = open_remote();
    TempDir dir;
    const RuntimeExport bytes = remote->exportRuntimeConfig(dir.path(), true);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(fs::exists(dir / ("runtime_" + serial_)));
    const RuntimeExport file = remote->exportRuntimeConfig(dir.path());
    ASSERT_TRUE(file);
    ASSERT_EQ(file.path, dir / ("runtime_" + serial_));

    auto solver = Sensor::createSolver(*file.path);
    ASSERT_TRUE(solver);
    EXPECT_EQ(solver->config().sensor_config.serial_number, serial_);
    EXPECT_EQ(solver->config().marker_config.to_dict(), remote->config().marker_config.to_dict());
    // The solver holds the server's reference: on the held frame it computes the server's depth.
    const auto held = remote->selectSensorInfo({OT::Rectify, OT::Depth});
    expect_same(solver->selectSensorInfo(OT::Depth, value_mat(held[0])), held[1], "Depth");
}

TEST_F(RemoteSensorTest, AServerThatDiesEndsRequestsWithoutHanging) {
    auto server = start_server({});
    testing::CoutCapture out;
    auto remote = open_remote();
    // Frames go on arriving while the server lives. A request may find no fresh map meanwhile,
    // when decoding the next one takes a busy machine longer than the request's reads.
    const cv::Mat first = value_mat(remote->selectSensorInfo(OT::Rectify)).clone();
    EXPECT_TRUE(eventually([&] {
        try {
            const cv::Mat image = value_mat(remote->selectSensorInfo(OT::Rectify));
            return cv::norm(image, first, cv::NORM_INF) > 0;
        } catch (const RuntimeError& e) {
            if (e.what() != kNoFreshMap) throw;
            return false;
        }
    }));

    server->stop(SIGKILL);
    // Maps the server sent before it died may still be on their way, as many as the receiving
    // side has yet to take in, and each serves one request; then a request finds none.
    const FirstFailure end = first_failure(*remote, OT::Rectify);
    EXPECT_EQ(end.text, kNoFreshMap) << end.served << " requests found data";
    // A new type is asked of nobody: the ask times out, the maps kept are dropped, and no map
    // comes. From then on no request finds any: a map still on its way at the first failure
    // (one that a busy machine took long to decode) has landed during the ask.
    for (OT type : {OT::Depth, OT::Rectify, OT::Depth}) {
        EXPECT_EQ(failure_of(*remote, type), "Remote data fetch failed") << to_string(type);
    }
    remote->release();
}

// `ambra topic -e SN` shows the data maps a served sensor publishes: they are keyed by the kit's
// output types, which its unpickler takes as the remote camera does.
TEST_F(RemoteSensorTest, TheConsoleToolEchoesTheDataTopic) {
    if (!only_loopback_is_up()) {
        GTEST_SKIP() << "an interface besides loopback is up; run inside the test namespace";
    }
    auto server = start_server({"--hold-first-frame"});
    testing::CoutCapture out;
    auto remote = open_remote();
    remote->selectSensorInfo(OT::Marker2D);  // the server publishes what was asked for
    TempDir home;
    EnvGuard config("XDG_CONFIG_HOME", home.path().string());
    EnvGuard zone("TZ", "UTC");
    ChildProcess tool(ctest_path("AMBRA_CLI"), {"topic", "-e", serial_, "-t", "2"});
    EXPECT_EQ(tool.stop(0), 0);
    const std::string echo = tool.output();
    ASSERT_TRUE(contains(echo, "成功订阅话题 " + serial_ + " (类型: BytesMessage)\n")) << echo;
    EXPECT_FALSE(contains(echo, "消息无法显示")) << echo;
    // About 30 maps a second for two seconds, each one line that opens with its time and topic.
    const std::regex line("\\[\\d\\d:\\d\\d:\\d\\d\\] \\[" + serial_ +
                          "\\]: \\{<OutputType\\.Marker2D: " +
                          std::to_string(enum_value(OT::Marker2D)) + ">: array\\(\\[\\[\\[");
    const auto lines =
        std::distance(std::sregex_iterator(echo.begin(), echo.end(), line), std::sregex_iterator());
    EXPECT_GT(lines, 10) << echo;
    EXPECT_TRUE(contains(echo, "\n监听结束 (2 秒)\n"));
}

// DDS takes no '-' and no leading digit in a topic name: such a serial number is refused by name,
// by the server before it reports READY, and by Sensor::create and the remote camera before any
// DDS call.
TEST_F(RemoteSensorTest, SerialNumbersThatCannotNameATopicAreRefusedByName) {
    for (const std::string serial : {"TX-001", "TXH1-0001", "9abc"}) {
        SCOPED_TRACE(serial);
        const std::string refusal = "the serial number '" + serial +
                                    "' cannot be served or opened remotely: it names the sensor's "
                                    "DDS topics, and a DDS topic name holds only ASCII letters, "
                                    "digits, '_' and '/', and does not start with a digit";
        ChildProcess server(ctest_path("SENSOR_SERVER"),
                            {"--serial", serial, "--recording", recording().string()});
        EXPECT_FALSE(server.wait_for("READY"));
        EXPECT_EQ(server.stop(0), 2);
        try {
            Sensor::create({.cam_id = serial, .use_gpu = false, .ip_address = "127.0.0.1"});
            ADD_FAILURE() << "a remote sensor was opened";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), refusal);
        }
        try {
            RemoteCamera camera(serial, "127.0.0.1", {});
            ADD_FAILURE() << "a remote camera was opened";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), refusal);
        }
    }
}

TEST_F(RemoteSensorTest, LaunchedOnDemandThenReportingErrors) {
    auto server = start_server({"--no-sensor-node", "--error-after", "10"});
    testing::CoutCapture out;
    // The server starts only sensors of its own table.
    const std::string stranger = unique_name("stranger");
    try {
        Sensor::create({.cam_id = stranger, .use_gpu = false, .ip_address = ip_});
        ADD_FAILURE() << "a sensor the server does not have was launched";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to launch sensor " + stranger);
    }
    // Probes, asks the master to launch, then waits for the node: ten seconds, which a node
    // started on a busy machine can take longer than. Once it says it started, it answers.
    std::atomic<int> reports{0};  // counted by the sensor's subscriber until the sensor goes
    std::shared_ptr<Sensor> remote;
    try {
        remote = open_remote();
    } catch (const RuntimeError& e) {
        ASSERT_EQ(std::string(e.what()), "Sensor service " + serial_ + " is not available");
        ASSERT_TRUE(server->wait_for("sensor node " + serial_ + " started"));
        remote = open_remote();
    }
    remote->registerCallback([&] { ++reports; });
    EXPECT_TRUE(remote->getNetworkStatus());
    // Ten maps, then error reports only. Requests take the maps as they come, each one once, until
    // an error report is in (however slowly a busy server makes them, a request may find none
    // meanwhile): the maps sent before it are in by then, and none follows.
    int served = 0;
    EXPECT_TRUE(eventually([&] {
        if (failure_of(*remote, OT::Depth).empty()) ++served;
        return reports > 0;
    }));
    EXPECT_FALSE(remote->getNetworkStatus());
    // The newest map may not have served yet; then every request fails.
    const FirstFailure end = first_failure(*remote, OT::Depth);
    EXPECT_EQ(end.text, kNoFreshMap);
    EXPECT_LE(end.served, 1);
    EXPECT_GE(served + end.served, 1);
    EXPECT_LE(served + end.served, 10);
    EXPECT_EQ(failure_of(*remote, OT::Depth), kNoFreshMap);
    EXPECT_TRUE(server->wait_for("sensor node " + serial_ + " started"));
}

}  // namespace
}  // namespace tavex
