// The reference auto-refresher: when it retakes the reference, its first reference, its errors,
// its timer, and its checks running beside requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/test_support.h"
#include "graph_test_support.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/autoRefresher.h"

using namespace tavex;
using namespace tavex::testing;
using OT = OutputType;

namespace {

void uniform_frames(SensorRig& rig, const int& value) {
    rig.camera.next_frame = [&value] { return std::optional<cv::Mat>(frame_of(value)); };
}

}  // namespace

TEST(AutoRefresher, RetakesOnlyBelowTheThresholdAgainstTheFirstReference) {
    SensorRig rig;
    int value = 100;
    uniform_frames(rig, value);
    auto runner = std::make_shared<SplitDAGRunner>(rig.sensor);
    const cv::Mat first = *runner->reference_image();
    AutoRefresher refresher(runner);
    EXPECT_FALSE(refresher.original_ref());

    // The same frame: 110/255 everywhere, below 0.5, so the reference is retaken.
    refresher.refreshReference();
    ASSERT_TRUE(refresher.original_ref());
    EXPECT_EQ(refresher.original_ref()->data, first.data);
    EXPECT_NE(runner->reference_image()->data, first.data);

    // 5/255 brighter than the first reference: still retaken.
    value = 105;
    refresher.refreshReference();
    const cv::Mat second = *runner->reference_image();
    EXPECT_NEAR(second.at<cv::Vec3f>(0, 0)[0], 105.0 / 255.0, 1e-6);

    // 10/255 brighter than the first reference (5/255 than the current one): kept.
    value = 110;
    refresher.refreshReference();
    EXPECT_EQ(runner->reference_image()->data, second.data);
    EXPECT_EQ(refresher.original_ref()->data, first.data);

    // One element 0.03 brighter than the first reference is enough to keep it.
    value = 100;
    rig.engine.diff_hook = [](cv::Mat& m) { m.at<cv::Vec3f>(5, 5)[1] += 0.03f; };
    refresher.refreshReference();
    EXPECT_EQ(runner->reference_image()->data, second.data);
    rig.engine.diff_hook = nullptr;
    refresher.refreshReference();
    EXPECT_NE(runner->reference_image()->data, second.data);
}

TEST(AutoRefresher, NoReferenceOrNoFrame) {
    SensorRig rig;
    auto solver = std::make_shared<SolverDAGRunner>(rig.sensor);
    {
        AutoRefresher refresher(solver);
        CoutCapture out;
        refresher.refreshReference();  // no reference yet: skipped silently
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(rig.camera.frame_reads, 0);
        EXPECT_FALSE(refresher.original_ref());
    }

    auto runner = std::make_shared<SplitDAGRunner>(rig.sensor);
    const cv::Mat ref = *runner->reference_image();
    AutoRefresher refresher(runner);
    rig.camera.next_frame = [] { return std::optional<cv::Mat>(); };
    CoutCapture out;
    refresher.refreshReference();
    refresher.refreshReference();
    // The first check stored the first reference although it failed.
    ASSERT_TRUE(refresher.original_ref());
    EXPECT_EQ(refresher.original_ref()->data, ref.data);
    EXPECT_EQ(runner->reference_image()->data, ref.data);
    EXPECT_EQ(out.text(),
              "Auto refresher error:the camera returned no frame\n"
              "Auto refresher error:the camera returned no frame\n");
}

TEST(AutoRefresher, FirstCheckOneSecondAfterStart) {
    SensorRig rig;
    auto runner = std::make_shared<SplitDAGRunner>(rig.sensor);
    AutoRefresher refresher(runner);
    EXPECT_DOUBLE_EQ(refresher.timer().interval(), 30.0);
    EXPECT_DOUBLE_EQ(refresher.press_min_thresh(), 0.99999);
    refresher.release();  // before any start: only the stop signal
    const int reads = rig.camera.frame_reads;

    const auto start = std::chrono::steady_clock::now();
    refresher.start();
    ASSERT_TRUE(wait_until([&] { return rig.camera.frame_reads != reads; }));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rig.camera.frame_reads, reads + 1);
    EXPECT_GE(waited, 1.0);
    // Its own delay, not the 30 s interval.
    EXPECT_TRUE(well_before_timeout(start, refresher.timer().interval()));
    refresher.release();
    EXPECT_TRUE(wait_until([&] { return !refresher.timer().alive(); }));
}

TEST(AutoRefresher, ChecksAndRequestsTakeTurns) {
    SensorRig rig;
    auto runner = std::make_shared<SplitDAGRunner>(rig.sensor);
    AutoRefresher refresher(runner);
    // The engine notices when two threads are inside it at once.
    std::atomic<int> inside{0}, overlaps{0};
    rig.engine.diff_hook = [&](cv::Mat&) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
    };
    std::thread checks([&] {
        for (int i = 0; i < 100; ++i) refresher.refreshReference();
    });
    // (No ASSERT while `checks` waits to be joined: a failure would end in std::terminate.)
    for (int i = 0; i < 100; ++i) {
        const auto r = runner->selectSensorInfo({OT::Difference, OT::Rectify});
        EXPECT_EQ(r.size(), 2u);
    }
    checks.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(AutoRefresher, StructuralSimilarity) {
    cv::Mat img(64, 48, CV_32FC3);
    cv::randu(img, 0, 255);
    EXPECT_NEAR(AutoRefresher::calSSIM(img, img), 1.0, 1e-6);
    cv::Mat other = img.clone();
    other(cv::Rect(0, 0, 24, 32)).setTo(cv::Scalar::all(0));
    const double s = AutoRefresher::calSSIM(img, other);
    EXPECT_LT(s, 0.9);
    EXPECT_GT(s, 0.0);
    // Every channel on its own: the mean over channels of the one-channel measures.
    double per_channel = 0;
    for (int k = 0; k < 3; ++k) {
        cv::Mat x, y;
        cv::extractChannel(img, x, k);
        cv::extractChannel(other, y, k);
        per_channel += AutoRefresher::calSSIM(x, y) / 3;
    }
    EXPECT_NEAR(s, per_channel, 1e-6);
}
