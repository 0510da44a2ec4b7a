/*
 * Tests the probe that runs an av source in a child process before LinuxAVBackend uses it, and the
 * back end reading a motion JPEG file. A probe returns a report whose status is ok, fail or
 * timeout, with info text. A child that ignores the terminate signal must be killed and reaped.
 * The AvBackend fixture writes a three-frame file that stands in for a device, both opened
 * directly and inside a HaloCamera through a BackendOverride.
 */
#include "halo/cameraProbe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "../support/test_support.h"
#include "camera_fixtures.h"
#include "halo/cameraBackend.h"
#include "halo/realCamera.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;
using Clock = std::chrono::steady_clock;

// Runs the test stub program as the child instead of the kit's probe helper.
const ProbeOptions kStub{.program = PROBE_STUB, .grace_sec = 0.2};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<cv::Mat> mjpeg_frames() {
    std::vector<cv::Mat> frames;
    // The tags are 60 apart so JPEG loss, allowed ±3 below, can never confuse one frame with
    // another.
    for (int tag : {30, 90, 150}) frames.push_back(tagged_frame(tag));
    return frames;
}

TEST(CameraProbe, DeviceNamesAndOptions) {
    // A camera id maps to /dev/video<id> in v4l2 format, and the open options ask for mjpeg at the
    // requested size.
    EXPECT_EQ(v4l2_source(2).url, "/dev/video2");
    EXPECT_EQ(v4l2_source(2).format, "v4l2");
    EXPECT_EQ(mjpeg_open_options({400, 300}),
              (AvOptions{{"input_format", "mjpeg"}, {"video_size", "400x300"}}));

    // The child receives them as separate arguments, untouched by any shell.
    const ProbeReport report =
        probe_av_source({"echo", "/dev/video0; touch x"}, {400, 300}, kLongTimeout, kStub);
    EXPECT_EQ(report.status, "fail");
    EXPECT_EQ(report.info, "/dev/video0; touch x input_format=mjpeg video_size=400x300");
}

TEST(CameraProbe, ChildThatIgnoresTerminateIsKilledAndReaped) {
    // The stub writes its process id once it ignores the terminate signal; a run whose time-out
    // came before that (a busy machine) is tried again with twice the time.
    int pid = 0;
    // Starts at 0.4 s and doubles (0.8, 1.6, ...) until the stub has written its pid, staying
    // below kLongTimeout.
    for (double timeout = 0.4; pid == 0 && timeout < kLongTimeout; timeout *= 2) {
        SCOPED_TRACE(timeout);
        TempDir dir;
        const auto start = Clock::now();
        const ProbeReport report =
            probe_av_source({"hang", (dir / "pid").string()}, {640, 480}, timeout, kStub);
        EXPECT_EQ(report.status, "timeout");
        EXPECT_EQ(report.info, "probe timeout");
        // The probe waits in whole milliseconds, so the elapsed time may fall just short of the
        // time-out.
        EXPECT_GE(seconds_since(start), timeout - 0.001);  // its wait counts whole milliseconds
        std::ifstream(dir / "pid") >> pid;
        // Reaped: this process has no child left, not even a zombie.
        errno = 0;
        // waitpid(-1, ..., WNOHANG) fails with ECHILD only when no child is left at all, zombies
        // included.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    ASSERT_GT(pid, 0);
    errno = 0;
    // Signal 0 only checks that the process exists; ESRCH means it no longer does.
    EXPECT_EQ(::kill(pid, 0), -1);  // gone
    EXPECT_EQ(errno, ESRCH);
}

TEST(CameraProbe, ReportsEndTheWaitEarly) {
    TempDir dir;
    write_mjpeg(dir / "cam.mjpeg", mjpeg_frames());
    struct Case {
        AvSource source;
        std::string program;  // empty: the kit's probe helper
        std::string status;
    };
    // Each case reaches its result quickly: a good file, a missing device, an empty file, a silent
    // stub and a missing program. The probe must then return well before kLongTimeout.
    const Case cases[] = {
        {{"mjpeg", (dir / "cam.mjpeg").string()}, "", "ok"},
        {{"v4l2", "/dev/video987"}, "", "fail"},
        {{"mjpeg", (dir / "empty.mjpeg").string()}, "", "fail"},
        {{"silent", "x"}, PROBE_STUB, "fail"},
        {{"mjpeg", "x"}, (dir / "no_such_program").string(), "fail"},
    };
    // Written after the case table is built but before the loop, so the empty-file case finds an
    // existing zero-byte file.
    write_bytes(dir / "empty.mjpeg", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.format + " " + c.source.url);
        const auto start = Clock::now();
        ProbeOptions options;
        // An empty program keeps ProbeOptions' default program.
        if (!c.program.empty()) options.program = c.program;
        const ProbeReport report = probe_av_source(c.source, {640, 480}, kLongTimeout, options);
        EXPECT_EQ(report.status, c.status) << report.info.value_or("");
        EXPECT_TRUE(well_before_timeout(start));
    }
    // No device 987 exists, so the probe reports nothing.
    EXPECT_FALSE(probe_camera_av(987));
}

class AvBackend : public ::testing::Test {
protected:
    void SetUp() override {
        camera_test_package();
        write_mjpeg(dir / "cam.mjpeg", mjpeg_frames());
    }
    TempDir dir;
};

TEST_F(AvBackend, ReadsAMotionJpegStreamThroughTheDeviceSteps) {
    auto backend = CameraBackend::open<LinuxAVBackend>(
        97, cv::Size(640, 480), SensorType::from_name("Pellix"),
        AvSource{"mjpeg", (dir / "cam.mjpeg").string()}, kLongTimeout);
    // The stream was opened with the mjpeg options, not by the fallback that opens without them.
    EXPECT_FALSE(backend->opened_without_options());
    for (int expected : {30, 90, 150}) {
        auto [ok, frame] = backend->read();
        ASSERT_TRUE(ok);
        EXPECT_EQ(frame->size(), cv::Size(640, 480));
        EXPECT_EQ(frame->type(), CV_8UC3);
        // The ±3 margin absorbs JPEG compression changes to the tag value.
        EXPECT_NEAR(frame_tag(*frame), expected, 3);
    }
    // After the three frames the stream ends, and further reads give no frame.
    EXPECT_TRUE(no_frame(backend->read()));  // end of the stream

    // This back end refuses every property read, whether by name, unknown name or position, with
    // the same message.
    for (const PropertyKey& key :
         {PropertyKey("brightness"), PropertyKey("gain"), PropertyKey(3)}) {
        try {
            backend->getProperty(key);
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "please use debug mode to check property using cv2 backend");
        }
    }
    EXPECT_THROW(backend->setProperty("exposure", 1), RuntimeError);
    backend->release();
    // After release, reads fail.
    EXPECT_FALSE(backend->read().first);
}

// Device 987 has no probe source, so the probe fails and construction throws before any read.
TEST_F(AvBackend, FailedProbeRefusesTheDevice) {
    try {
        CameraBackend::open<LinuxAVBackend>(987, cv::Size(640, 480),
                                            SensorType::from_name("Pellix"));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "[ERROR] Cannot open camera 987 using av probe, check hardware connection.");
    }
}

TEST_F(AvBackend, FeedsALocalCamera) {
    const std::string path = (dir / "cam.mjpeg").string();
    // Replaces the AV_V4L2 entry in the factory so HaloCamera gets a back end reading the file
    // instead of the device.
    BackendOverride av(CameraSource::AV_V4L2,
                       [path](int cam_id, cv::Size size, const SensorType& type) {
                           return CameraBackend::open<LinuxAVBackend>(
                               cam_id, size, type, AvSource{"mjpeg", path}, kLongTimeout);
                       });
    CoutCapture capture;
    HaloCamera cam(97, {.api = CameraSource::AV_V4L2});  // no such device: the file stands in
    auto [ok, frame] = cam.get_raw_frame();
    ASSERT_TRUE(ok);
    EXPECT_EQ(frame->size(), cv::Size(640, 480));
    // get_raw_frame gives the 640x480 capture size, while get_frame gives the rectified 400x700
    // size.
    EXPECT_EQ(cam.get_frame().second->size(), cv::Size(400, 700));
    EXPECT_THROW(cam.get_property("exposure"), RuntimeError);
}

}  // namespace
}  // namespace tavex
