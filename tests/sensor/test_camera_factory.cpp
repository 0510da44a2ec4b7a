/*
 * Tests CameraFactory, which builds a camera from a CameraRequest according to its connection
 * type. Local gives a HaloCamera on the scripted device, Virtual gives a VirtualCamera replaying a
 * recording, and Solver or an empty request gives no camera. request_of derives a request from a
 * ConfigManager. A replaceable maker builds Remote cameras, so the test can capture its arguments
 * without a network.
 */
#include "halo/cameraFactory.h"

#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "camera_fixtures.h"
#include "halo/cameraProbe.h"
#include "halo/realCamera.h"
#include "halo/virtualCamera.h"
#include "tavexInterface/configManager.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;

TEST(CameraFactory, BuildsTheCameraOfTheConnectionType) {
    camera_test_package();
    ScriptedDevice device;
    // Every read of the scripted device succeeds with a tagged frame, so the local camera can open
    // without a device.
    device.script->set_otherwise([] { return FrameResult{true, tagged_frame(1)}; });
    TempDir dir;
    // A one-frame recording at 400x700 for the Virtual connection to replay.
    write_recording(dir / "rec.h5", std::vector<cv::Mat>{tagged_frame(1, {400, 700})});

    const CameraOptions options{.api = CameraSource::CV2_V4L2,
                                .sensor_type = SensorType::from_name("Pellix"),
                                .size = cv::Size(320, 240)};
    auto local = CameraFactory::create(
        {.connection_type = ConnectionType::Local, .camera_id = 2, .options = options});
    auto* halo = dynamic_cast<HaloCamera*>(local.get());
    ASSERT_NE(halo, nullptr);
    EXPECT_EQ(halo->id(), 2);
    EXPECT_EQ(halo->size(), cv::Size(320, 240));
    EXPECT_EQ(halo->sensor_type().name(), "Pellix");

    auto replay = CameraFactory::create({.connection_type = ConnectionType::Virtual,
                                         .video_path = (dir / "rec.h5").string(),
                                         .options = options});
    ASSERT_NE(dynamic_cast<VirtualCamera*>(replay.get()), nullptr);
    EXPECT_TRUE(replay->get_frame().first);

    // A Solver connection and a default request produce no camera, while Local without a camera id
    // throws ValueError.
    EXPECT_EQ(CameraFactory::create({.connection_type = ConnectionType::Solver}), nullptr);
    EXPECT_EQ(CameraFactory::create(CameraRequest{}), nullptr);
    EXPECT_THROW(CameraFactory::create({.connection_type = ConnectionType::Local}), ValueError);
}

TEST(CameraFactory, ReadsTheConfigurationManager) {
    camera_test_package();
    TempDir dir;
    write_recording(dir / "rec.h5", std::vector<cv::Mat>{tagged_frame(1, {400, 700})});
    std::optional<ConfigManager> manager;
    {
        // Scoped so the manager's message about the missing configuration file is swallowed rather
        // than printed.
        CoutCapture quiet;  // no configuration file: the manager says so
        manager.emplace(ConfigManagerOptions{.video_path = (dir / "rec.h5").string(),
                                             .camera_api = CameraSource::AV_V4L2});
    }
    // Because a video path is set, the request is Virtual. The type falls back to Halo, and size
    // is Halo's raw 640x480.
    CameraRequest request = CameraFactory::request_of(*manager);
    EXPECT_EQ(request.connection_type, ConnectionType::Virtual);
    EXPECT_EQ(request.video_path, (dir / "rec.h5").string());
    EXPECT_EQ(request.options.api, CameraSource::AV_V4L2);
    EXPECT_EQ(request.options.sensor_type, SensorType::from_name("Halo"));
    EXPECT_EQ(request.options.size, cv::Size(640, 480));  // the type's raw size
    EXPECT_EQ(request.options.rectify_size, cv::Size(400, 700));
    EXPECT_NE(dynamic_cast<VirtualCamera*>(CameraFactory::create(*manager).get()), nullptr);

    // A height of 0 counts as not set: the cameras keep their own sizes.
    manager->sensor_config.height = 0;
    manager->rectify_config.height = 0;
    request = CameraFactory::request_of(*manager);
    EXPECT_FALSE(request.options.size);
    EXPECT_FALSE(request.options.rectify_size);

    // Switching the stored connection to Solver makes create return null even with a video path
    // still set.
    manager->sensor_config.connection_type = ConnectionType::Solver;
    EXPECT_EQ(CameraFactory::create(*manager), nullptr);
}

TEST(CameraFactory, RemoteCamerasComeFromTheInstalledMaker) {
    const CameraRequest request{.connection_type = ConnectionType::Remote,
                                .serial_number = "HL0001",
                                .ip_address = "127.0.0.1",
                                .options = {.rectify_size = cv::Size(400, 700)}};
    // Without a maker the factory makes a RemoteCamera (tested over DDS with the remote camera).
    std::vector<std::string> seen;
    // set_remote_camera_maker returns the maker it replaced; the test restores that maker
    // afterwards, so later tests get the default back.
    auto previous = CameraFactory::set_remote_camera_maker(
        [&](const std::optional<std::string>& serial, const std::optional<std::string>& ip,
            const CameraOptions& options) -> std::shared_ptr<Camera> {
            // "-" marks a missing serial or address, so the check would catch either one going
            // missing.
            seen = {serial.value_or("-"), ip.value_or("-"), size_text(*options.rectify_size)};
            return nullptr;
        });
    CameraFactory::create(request);
    CameraFactory::set_remote_camera_maker(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"HL0001", "127.0.0.1", "400x700"}));
}

}  // namespace
}  // namespace tavex
