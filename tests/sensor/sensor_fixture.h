// A replayed sensor for the sensor tests: a short synthetic recording (rest frames, then a press)
// written once per test program, and helpers to position the replay on a given frame.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../support/test_support.h"
#include "halo/virtualCamera.h"
#include "sensor_test_support.h"
#include "syntheticGel.h"
#include "tavexInterface/TavexSensor.h"

namespace tavex::testing {

class ReplayedSensorTest : public ::testing::Test {
public:
    // 10 rest frames (0-9), then a press: pressing in up to frame 17 (about 1 mm there), sliding
    // to frame 30, lifting off by frame 39.
    static constexpr int kFrames = 40;
    static constexpr int kRestFrames = 10;
    static constexpr int kDeepFrame = 17;

    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        samplegen::PressScene scene;
        scene.frames = kFrames;
        scene.rest_frames = kRestFrames;
        samplegen::write_sample_recording(recording(), scene);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::filesystem::path recording() { return dir_->path() / "sample.h5"; }
    static const TempDir& dir() { return *dir_; }

    static std::shared_ptr<Sensor> open_replay() {
        return Sensor::create(
            {.cam_id = std::nullopt, .use_gpu = false, .video_path = recording().string()});
    }

    static VirtualCamera& replay_camera(Sensor& sensor) {
        auto* cam = dynamic_cast<VirtualCamera*>(sensor._real_camera());
        EXPECT_NE(cam, nullptr);
        return *cam;
    }

    // Skips frames so that the next request reads recording frame `frame`.
    static void seek(Sensor& sensor, int frame) {
        VirtualCamera& cam = replay_camera(sensor);
        while (cam.count() != frame) cam.get_frame();
    }

private:
    static inline std::unique_ptr<TempDir> dir_;
};

}  // namespace tavex::testing
