/*
 * Tests the local camera against a scripted device. Each test sets up a ScriptedDevice, queues
 * frames, failures or a fallback result on its script, and builds a HaloCamera. It then checks the
 * counters the script keeps (reads, opens, releases, overlap) against what the camera returns or
 * prints. Once the camera is built, its fetch thread keeps reading the device, so most checks poll
 * with wait_until rather than read once. The last tests follow raw frames through the camera's
 * rectifier and its optional differencing against a reference image.
 */
#include "halo/realCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "../support/test_support.h"
#include "camera_fixtures.h"
#include "utils/callback_manager.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;
using namespace std::chrono_literals;

class LocalCamera : public ::testing::Test {
protected:
    void SetUp() override { camera_test_package(); }
};

TEST_F(LocalCamera, FirstFrameTakesUpToThreeReads) {
    struct Case {
        int failures;
        bool opens;
    };
    // With 0 or 2 failures a later read within the first three still brings frame 7. With 3
    // failures every one of the three reads fails, so construction throws.
    for (const Case c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.failures);
        ScriptedDevice device;
        device.script->push_failures(c.failures);
        device.script->push_frames(1, 7);
        // The constructor already holds the first good frame, so get_raw_frame returns tag 7
        // however many failures came before it.
        if (c.opens) {
            HaloCamera cam;
            auto [ok, frame] = cam.get_raw_frame();
            ASSERT_TRUE(ok);
            EXPECT_EQ(frame_tag(*frame), 7);
            continue;
        }
        try {
            HaloCamera cam;
            FAIL() << "opened without a frame";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "init camera 0 fail");
            // The RuntimeError carries a separate cause whose text is the device-level message
            // naming the index.
            EXPECT_EQ(cause_of(e), "[ERROR] Cannot open camera 0");
        }
        // Exactly three reads were tried before giving up, so a fourth queued failure would never
        // be consumed.
        EXPECT_EQ(device.script->reads.load(), 3);
        EXPECT_EQ(device.script->releases.load(), 1);  // the failed camera closed its device
    }
}

// Checks that init accepts the index as text and that the size and api set at construction survive
// the reopen.
TEST_F(LocalCamera, InitTakesIndexTextAndKeepsSettings) {
    ScriptedDevice device;
    device.script->set_otherwise([] { return FrameResult{true, tagged_frame(1)}; });
    HaloCamera cam(0, {.size = cv::Size(320, 240)});
    cam.init(std::string("1"));
    EXPECT_EQ(cam.id(), 1);
    EXPECT_EQ(cam.size(), cv::Size(320, 240));
    EXPECT_EQ(cam.api(), CameraSource::CV2_V4L2);
    // One open in the constructor and one in init.
    EXPECT_EQ(device.script->opened.load(), 2);

    // Text that is not a number is refused before the device is touched, so the id stays 1 and
    // nothing is reopened.
    EXPECT_THROW(cam.init(std::string("x")), ValueError);
    EXPECT_EQ(cam.id(), 1);
    EXPECT_EQ(device.script->opened.load(), 2);  // nothing was reopened
    EXPECT_EQ(cam.get_properties().size(), 10u);
}

// Callbacks and printed lines follow changes of connection state, not reads. Connected,
// disconnected and connected again give exactly three of each.
TEST_F(LocalCamera, OneLineAndOneCallbackPerConnectionEdge) {
    ScriptedDevice device;
    DeviceScript& script = *device.script;
    script.push_frames(1, 5);  // the first frame proves the device; the thread then sees nothing
    std::atomic<int> calls{0};
    std::string output;
    {
        CoutCapture capture;
        auto cam = std::make_shared<HaloCamera>();
        cam->_callback_manager().register_callback([&] { calls++; });
        // Good reads from here on let the fetch thread report the first connection.
        script.set_otherwise([] { return FrameResult{true, tagged_frame(5)}; });
        ASSERT_TRUE(wait_until([&] { return calls == 1; }));
        EXPECT_TRUE(cam->_connected());

        // Failed reads turn the state to disconnected on the next pass.
        script.set_otherwise([] { return FrameResult{false, std::nullopt}; });
        ASSERT_TRUE(wait_until([&] { return calls == 2; }));
        EXPECT_FALSE(cam->_connected());
        // While the device is silent the last good frame is still served.
        auto [ok, frame] = cam->get_raw_frame();
        EXPECT_TRUE(ok);
        EXPECT_EQ(frame_tag(*frame), 5);

        script.set_otherwise([] { return FrameResult{true, tagged_frame(6)}; });
        ASSERT_TRUE(wait_until([&] { return calls == 3; }));
        const int reads = script.reads;  // further good reads make no further edge
        ASSERT_TRUE(wait_until([&] { return script.reads - reads >= 3; }));
        // Destroying the camera stops its fetch thread before the captured text is taken, so no
        // line can arrive afterwards.
        cam.reset();
        output = capture.text();
    }
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(output,
              "In SDK: [Network] Camera 0 connected\n"
              "In SDK: [Network] Camera 0 disconnected\n"
              "In SDK: [Network] Camera 0 connected\n");
}

// Two back-to-back reads take at least 10 ms in all. With no new frame the second returns the same
// pixel data as the first.
TEST_F(LocalCamera, ReadersAndFetchLoopArePaced) {
    ScriptedDevice device;
    device.script->push_frames(1, 9);  // one frame, then silence
    HaloCamera cam;
    const auto t0 = std::chrono::steady_clock::now();  // before the first read's own clock
    auto [ok0, f0] = cam.get_raw_frame();
    auto [ok1, f1] = cam.get_raw_frame();
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ok0 && ok1);
    EXPECT_GE(t1 - t0, 10ms);
    EXPECT_EQ(f0->data, f1->data);  // no new frame: the same image again

    // At least 16 ms from the start of one pass to the next. The second pass counted here
    // started after the count began, so the last one started (passes - 2) periods later at least.
    const auto t2 = std::chrono::steady_clock::now();
    const int before = device.script->reads;
    ASSERT_TRUE(wait_until([&] { return device.script->reads - before >= 6; }));
    const int passes = device.script->reads - before;
    // The bound uses 15 ms to leave a margin under the 16 ms period. For example, 6 passes must
    // span at least (6 - 2) * 15 = 60 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t2, (passes - 2) * 15ms);
}

// release closes the device but leaves the fetch thread alive and idle. init reopens the device
// and is served by that same thread. Once destroyFetchThread has stopped the thread, init starts
// it again.
TEST_F(LocalCamera, ReleaseClosesAndInitReopensWithTheSameThread) {
    ScriptedDevice device;
    device.script->set_otherwise([] { return FrameResult{true, tagged_frame(3)}; });
    HaloCamera cam;
    cam.release();
    EXPECT_THROW(cam.get_property("brightness"), RuntimeError);
    EXPECT_FALSE(cam.get_raw_frame().first);  // nothing from a closed device
    // A second release is a no-op: the release count stays at one.
    cam.release();
    EXPECT_EQ(device.script->releases.load(), 1);
    const int reads = device.script->reads;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device.script->reads.load(), reads);  // the thread idles
    EXPECT_TRUE(cam.fetching());

    cam.init(0);
    EXPECT_TRUE(cam.get_raw_frame().first);
    cam.destroyFetchThread();
    EXPECT_FALSE(cam.fetching());
    cam.init(0);
    EXPECT_TRUE(cam.fetching());
}

// A 15 ms read delay widens the window. Each round waits until a read is in progress and then
// releases and reopens. The script's overlap flag records whether release ever touched the device
// during a read.
TEST_F(LocalCamera, ReadAndReleaseNeverOverlap) {
    ScriptedDevice device;
    device.script->set_otherwise([] { return FrameResult{true, tagged_frame(2)}; });
    HaloCamera cam;
    device.script->set_read_delay(15ms);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(wait_until([&] { return device.script->in_read.load(); }));
        cam.release();
        cam.init(0);
    }
    EXPECT_FALSE(device.script->overlap.load());
}

// Neither a throwing callback nor a throwing device read stops the fetch thread, and the thread
// connects again once reads succeed.
TEST_F(LocalCamera, FetchThreadOutlivesErrors) {
    ScriptedDevice device;
    DeviceScript& script = *device.script;
    script.push_frames(1);
    std::atomic<int> calls{0};
    std::string output;
    {
        CoutCapture capture;
        HaloCamera cam;
        cam._callback_manager().register_callback([&] {
            calls++;
            throw std::runtime_error("callback broke");
        });
        script.set_otherwise([] { return FrameResult{true, tagged_frame(1)}; });
        ASSERT_TRUE(wait_until([&] { return calls == 1; }));
        script.set_otherwise([]() -> FrameResult { throw std::runtime_error("device unplugged"); });
        ASSERT_TRUE(wait_until([&] { return calls == 2; }));
        const int reads = script.reads;  // the thread goes on through several failing reads
        ASSERT_TRUE(wait_until([&] { return script.reads - reads >= 3; }));
        script.set_otherwise([] { return FrameResult{true, tagged_frame(1)}; });
        ASSERT_TRUE(wait_until([&] { return calls == 3; }));
        EXPECT_TRUE(cam.fetching());
        cam.destroyFetchThread();
        output = capture.text();
    }
    // The read error is printed once for the whole run of failures.
    const std::string read_error = "In SDK: camera 0 read error: device unplugged\n";
    const auto first = output.find(read_error);
    ASSERT_NE(first, std::string::npos) << output;
    // Searching again past the first match finds nothing, so the error was printed only once for
    // the whole run of failures.
    EXPECT_EQ(output.find(read_error, first + 1), std::string::npos) << output;
    // The callback's own exception text is printed too.
    EXPECT_NE(output.find("callback broke"), std::string::npos);
}

TEST_F(LocalCamera, StopFromACallbackEndsTheThreadWithoutWaitingOnItself) {
    ScriptedDevice device;
    device.script->push_frames(1);
    CoutCapture capture;
    auto cam = std::make_shared<HaloCamera>();
    std::atomic<bool> refused{false};
    // The callback holds only a weak pointer, so the camera is not kept alive by its own callback.
    cam->_callback_manager().register_callback([&, weak = std::weak_ptr<HaloCamera>(cam)] {
        try {
            // This runs on the fetch thread itself. The camera refuses with RuntimeError rather
            // than wait on its own thread, yet the thread still ends. The rethrow hands the
            // failure back to the camera.
            weak.lock()->destroyFetchThread();
        } catch (const RuntimeError&) {
            refused = true;
            throw;
        }
    });
    device.script->set_otherwise([] { return FrameResult{true, tagged_frame(1)}; });
    // Both conditions are needed: the refusal came, and the thread has stopped.
    ASSERT_TRUE(wait_until([&] { return refused.load() && !cam->fetching(); }));
    cam.reset();  // joins the ended thread
}

TEST_F(LocalCamera, DestroyedFromItsOwnCallback) {
    ScriptedDevice device;
    device.script->push_frames(1);
    CoutCapture capture;
    std::atomic<bool> dropped{false};
    {
        auto cam = std::make_shared<HaloCamera>();
        auto holder = std::make_shared<std::shared_ptr<HaloCamera>>(cam);
        // The holder's shared pointer becomes the only owner once cam is reset. The callback then
        // drops it, so the destructor runs on the fetch thread.
        cam->_callback_manager().register_callback([holder, &dropped] {
            holder->reset();  // the camera's last owner lets go on the fetch thread
            dropped = true;
        });
        cam.reset();
        device.script->set_otherwise([] { return FrameResult{true, tagged_frame(1)}; });
        ASSERT_TRUE(wait_until([&] { return dropped.load(); }));
    }
    // The device was closed by the destructor that ran on the fetch thread.
    EXPECT_TRUE(wait_until([&] { return device.script->releases == 1; }));
}

// Seconds become 100 ns units, negated as a relative due time: 0.011 s gives -110000 and 0.016 s
// gives -160000.
TEST(AccurateSleep, TimerDueTimeIsRelativeIn100ns) {
    EXPECT_EQ(waitable_timer_due_time(0.011), -110000);
    EXPECT_EQ(waitable_timer_due_time(0.016), -160000);
}

// ---- rectifying camera -----------------------------------------------------------------------

cv::Mat dots_on_builtin_grid() {
    // Builds a 640x480 black frame with a filled white dot of radius 5 at each built-in grid
    // point. The rectifier should move these dots onto its regular destination lattice.
    cv::Mat raw(480, 640, CV_8UC3, cv::Scalar::all(0));
    const cv::Mat grid = HaloCamera::builtin_grid();
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            const cv::Vec2f p = grid.at<cv::Vec2f>(r, c);
            cv::circle(raw, cv::Point(cvRound(p[0]), cvRound(p[1])), 5, cv::Scalar::all(255), -1);
        }
    }
    return raw;
}

TEST_F(LocalCamera, RectifiesTheBuiltInGridOntoTheImageCorners) {
    ScriptedDevice device;
    const cv::Mat raw = dots_on_builtin_grid();
    device.script->set_otherwise([raw] { return FrameResult{true, raw}; });
    HaloCamera cam(0, {.rectify_size = cv::Size(200, 300)});  // ignored by the local camera

    auto [ok, image] = cam.get_frame();
    ASSERT_TRUE(ok);
    // The output is 400x700 even though 200x300 was asked for.
    ASSERT_EQ(image->size(), cv::Size(400, 700));
    auto bright = [&](float x, float y) {
        // Clamping keeps the far-edge probes, such as (399, 699), inside the image.
        const int col = std::clamp(cvRound(x), 0, 399), row = std::clamp(cvRound(y), 0, 699);
        return image->at<cv::Vec3b>(row, col)[0] > 128;
    };
    EXPECT_TRUE(bright(0, 0));
    EXPECT_TRUE(bright(399, 0));
    EXPECT_TRUE(bright(0, 699));
    EXPECT_TRUE(bright(399, 699));
    // Every grid dot lands on its regular destination node, and nothing in between is lit.
    const cv::Mat dst = cam.rectify().dst_grid();
    for (int r = 0; r < dst.rows; ++r) {
        for (int c = 0; c < dst.cols; ++c) {
            const cv::Vec2f p = dst.at<cv::Vec2f>(r, c);
            EXPECT_TRUE(bright(p[0], p[1])) << r << "," << c;
            if (r + 1 < dst.rows && c + 1 < dst.cols) {
                const cv::Vec2f q = dst.at<cv::Vec2f>(r + 1, c + 1);
                // The midpoint between diagonal neighbours must stay dark, so the dots did not
                // smear into each other.
                EXPECT_FALSE(bright((p[0] + q[0]) / 2, (p[1] + q[1]) / 2)) << r << "," << c;
            }
        }
    }
    // The graph's own path gives the same image.
    auto [raw_ok, raw_frame] = cam.get_raw_frame();
    ASSERT_TRUE(raw_ok);
    // Applying rectify() directly to the raw frame gives a pixel-for-pixel copy of get_frame's
    // result.
    EXPECT_EQ(cv::norm(cam.rectify()(*raw_frame), *image, cv::NORM_INF), 0);
}

// Two cameras on different sources must each keep their own difference reference.
TEST_F(LocalCamera, DifferenceAgainstTheCamerasOwnReference) {
    ScriptedDevice first_device(CameraSource::CV2_V4L2);
    ScriptedDevice second_device(CameraSource::AV_V4L2);
    std::atomic<int> scene{60};
    first_device.script->set_otherwise([&] { return FrameResult{true, tagged_frame(scene)}; });
    second_device.script->set_otherwise([] { return FrameResult{true, tagged_frame(200)}; });
    HaloCamera first(0);
    HaloCamera second(1, {.api = CameraSource::AV_V4L2});

    first.set_diff_enabled(true);
    auto [ok, diff] = first.get_frame();
    ASSERT_TRUE(ok);
    // An unchanged scene differences to 110 where the image is lit (the rectifier's border is 0).
    EXPECT_EQ(diff->at<cv::Vec3b>(350, 200), cv::Vec3b(110, 110, 110));

    // The second camera takes its own reference instead of differencing against the first's.
    second.set_diff_enabled(true);
    EXPECT_EQ(second.get_frame().second->at<cv::Vec3b>(350, 200), cv::Vec3b(110, 110, 110));
    const cv::Mat second_ref = *second.diff().ref_img();
    // Updating the first camera's reference must not touch the second's.
    first.update_diff();
    EXPECT_EQ(cv::norm(*second.diff().ref_img(), second_ref, cv::NORM_INF), 0);

    // Switching off and on keeps the reference: a changed scene shows in the difference.
    first.set_diff_enabled(false);
    scene = 80;
    // Once the fetch thread has read the changed scene.
    ASSERT_TRUE(wait_until([&] { return frame_tag(*first.get_raw_frame().second) == 80; }));
    // With differencing off, get_frame returns the rectified scene itself.
    EXPECT_EQ(first.get_frame().second->at<cv::Vec3b>(350, 200)[0], 80);
    first.set_diff_enabled(true);
    EXPECT_EQ(first.get_frame().second->at<cv::Vec3b>(350, 200)[0], 110 + 30);
}

}  // namespace
}  // namespace tavex
