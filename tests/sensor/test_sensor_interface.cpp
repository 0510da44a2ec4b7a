/*
 * Drives the Sensor interface end to end against a replayed recording supplied by the
 * ReplayedSensorTest fixture, whose open_replay and seek place the virtual camera on a chosen
 * frame. Tests cover output computation and its request bound, force after calibration, operations
 * a replay cannot serve, recording and re-replaying, configuration save and load in encrypted and
 * YAML form, the runner lock taken by resets, and AutoRefresher ownership. Two local helpers
 * reduce a SensorValue to an L1 magnitude or to a flat list of doubles. Output is captured with
 * CaptureStdout wherever the sensor reports by printing rather than throwing.
 */
#include "tavexInterface/TavexSensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "../support/halo_pad.h"
#include "halo/recordCodec.h"
#include "recording_reader.h"
#include "sensor_fixture.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/autoRefresher.h"
#include "tavexInterface/configManager.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/formats/yaml.h"
#include "utils/settings.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using testing::RecordingReader;
using testing::ReplayedSensorTest;
using testing::TempDir;

// The L1 norm sums absolute values over every element and channel, giving one magnitude for
// comparing whole force fields.
double abs_sum(const SensorValue& v) { return cv::norm(value_mat(v), cv::NORM_L1); }

// A resultant can arrive either as a plain vector of doubles or as a matrix. The matrix case is
// converted to CV_64F so its elements can be iterated as doubles in row-major order.
std::vector<double> resultant(const SensorValue& v) {
    if (const auto* d = std::get_if<std::vector<double>>(&v)) return *d;
    cv::Mat m;
    value_mat(v).convertTo(m, CV_64F);
    return std::vector<double>(m.begin<double>(), m.end<double>());
}

using SensorTest = ReplayedSensorTest;

TEST_F(SensorTest, ReplayedSensorComputesEveryOutput) {
    auto sensor = open_replay();
    EXPECT_TRUE(sensor->has_marker());
    EXPECT_EQ(sensor->sensor_type()->name(), "Halo");
    EXPECT_EQ(sensor->config().sensor_config.connection_type, ConnectionType::Virtual);
    // Inference runs at a smaller size than the rectified image; both sizes are fixed by the
    // replayed configuration.
    EXPECT_EQ(sensor->infer_size(), cv::Size(144, 240));
    EXPECT_EQ(sensor->rectify_size(), cv::Size(400, 700));

    // Rectify is the replayed frame itself.
    seek(*sensor, 5);
    // The replay was sought to frame 5, so the rectified output must match stored frame 5 after
    // decoding. A NORM_INF of 0 means every pixel is identical.
    const cv::Mat rect = value_mat(sensor->selectSensorInfo(OutputType::Rectify));
    const auto stored = RecordingReader(recording()).rectify_data();
    const std::optional<cv::Mat> frame5 = decode_record_frame(stored.at(5));
    ASSERT_TRUE(frame5.has_value());
    EXPECT_EQ(cv::norm(rect, *frame5, cv::NORM_INF), 0.0);

    // The reference is frame 0: its difference is the neutral 110 everywhere.
    seek(*sensor, 0);
    // At the reference frame the difference image sits near 110. Reshaping to one channel lets
    // minMaxLoc bound every channel, allowing only about 5 levels of noise either way.
    const cv::Mat diff = value_mat(sensor->selectSensorInfo(OutputType::Difference));
    ASSERT_EQ(diff.type(), CV_8UC3);
    EXPECT_EQ(diff.size(), cv::Size(400, 700));
    EXPECT_NEAR(cv::mean(diff)[0], 110.0, 1.0);
    double lo = 0, hi = 0;
    cv::minMaxLoc(diff.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 105);
    EXPECT_LE(hi, 115);

    // The full request of the demo: values in request order, one per type.
    const std::vector<SensorValue> all =
        sensor->selectSensorInfo({OutputType::Rectify, OutputType::Difference, OutputType::Depth,
                                  OutputType::Marker2D, OutputType::Marker3D, OutputType::Force,
                                  OutputType::ForceResultant, OutputType::TimeStamp});
    // One value per requested type, in request order: index 2 is Depth, 3 is Marker2D, 6 is
    // ForceResultant and 7 is TimeStamp.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(value_mat(all[2]).size(), cv::Size(400, 700));
    EXPECT_EQ(value_mat(all[3]).type(), CV_32FC2);
    EXPECT_EQ(resultant(all[6]).size(), 6u);
    // The timestamp is checked only as a number above a lower bound.
    EXPECT_GT(value_number(all[7]), 1.7e9);

    // Written as try/catch rather than EXPECT_THROW so that the exact message text can be
    // asserted.
    try {
        sensor->selectSensorInfo(OutputType::Raw);
        ADD_FAILURE() << "Raw is above the default request bound";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Bad OutputType: OutputType.Raw");
    }
}

TEST_F(SensorTest, ForceIsZeroAfterAResetAndNormalUnderAPress) {
    auto sensor = open_replay();
    seek(*sensor, 3);
    sensor->calibrateSensor();  // reference from frame 3, force baseline from frame 4
    const auto rest = sensor->selectSensorInfo({OutputType::Force, OutputType::ForceResultant});
    seek(*sensor, kDeepFrame);
    const auto pressed = sensor->selectSensorInfo({OutputType::Force, OutputType::ForceResultant});

    // The press pushes into the gel: a clear normal force (against the pad's outward normal at
    // its middle), larger than the sideways one (across the pad, and along its profile).
    const std::vector<double> r1 = resultant(pressed[1]);
    ASSERT_EQ(r1.size(), 6u);
    // The force is projected onto the pad's outward normal at the middle of its profile (0.5),
    // onto the fixed axis (0,1,0) across the pad, and onto along = across × out, which completes
    // the frame.
    const cv::Vec3d f1(r1[0], r1[1], r1[2]), out = testing::halo_pad::normal(0.5);
    const cv::Vec3d across(0, 1, 0), along = across.cross(out);
    // Negated because a press pushes against the outward normal; for example, f1·out = -3 gives
    // normal = 3.
    const double normal = -f1.dot(out);
    EXPECT_GT(normal, 2.0);
    EXPECT_GT(normal, 4 * std::abs(f1.dot(across)));
    EXPECT_GT(normal, 4 * std::abs(f1.dot(along)));
    // An untouched frame after the reset: only the image noise of the replay is left.
    const std::vector<double> r0 = resultant(rest[1]);
    // Only the first three components are checked, the same ones used as f1 above; each must stay
    // below a tenth of the pressed normal force.
    for (int k = 0; k < 3; ++k) EXPECT_LT(std::abs(r0[k]), 0.1 * normal) << k;
    // The whole rest field must sum to less than 40% of the pressed field.
    EXPECT_LT(abs_sum(rest[0]), 0.4 * abs_sum(pressed[0]));
}

TEST_F(SensorTest, ReleaseScopeAndOperationsTheCameraCannotServe) {
    auto sensor = open_replay();
    // Camera IDs and callbacks belong to a live camera, so a replay raises AttributeError for
    // both.
    EXPECT_THROW(sensor->getCameraID(), AttributeError);
    EXPECT_THROW(sensor->registerCallback([] {}), AttributeError);
    // Flash needs a local camera: refused before anything is released, so replay goes on.
    EXPECT_THROW(sensor->readConfigFlash(), AttributeError);
    EXPECT_THROW(sensor->saveConfigFlash(), AttributeError);
    // An argument to resetCamera is refused as ValueError rather than AttributeError.
    EXPECT_THROW(sensor->resetCamera(1), ValueError);
    // Confirms that the refusals above left the replay serving frames.
    EXPECT_EQ(value_mat(sensor->selectSensorInfo(OutputType::Rectify)).size(), cv::Size(400, 700));

    {
        auto scope = sensor->scope();
        // The scope object dereferences to the same sensor. Leaving the block releases it, so the
        // release call below is the second one.
        EXPECT_EQ(&*scope, sensor.get());
    }
    sensor->release();  // a second release does nothing further
    EXPECT_THROW(sensor->getRectifyImage(), std::exception);  // the replay is closed

    // Creation options that carry only a video_path keyword are refused with TypeError.
    EXPECT_THROW(Sensor::create({.kwargs = Value::dict({{"video_path", "x.h5"}})}), TypeError);
}

TEST_F(SensorTest, RecordsWhatItReplaysAndTheRecordingReplays) {
    auto sensor = open_replay();
    TempDir out;
    // No list: every type the graph accepts, so ticks succeed and write.
    sensor->startSaveSensorInfo(out.path(), std::nullopt);
    EXPECT_TRUE(sensor->isRecording());
    sensor->startSaveSensorInfo(out / "elsewhere", {{OutputType::Depth}});  // ignored while on
    // Waits for at least two ticks so the file holds frames before recording stops.
    ASSERT_TRUE(
        testing::wait_until([&] { return sensor->_data_recorder()->ticks_written() >= 2; }));
    sensor->stopSaveSensorInfo();
    EXPECT_FALSE(sensor->isRecording());

    const auto& files = sensor->_data_recorder()->files();
    ASSERT_EQ(files.size(), 3u);  // recording file, difference and depth videos
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of each file name is not pinned.
    EXPECT_EQ(files[0].filename().string().rfind("sensor_None_stamped_data_", 0), 0u);
    EXPECT_EQ(files[1].filename().string().rfind("sensor_None_diff_video_", 0), 0u);
    EXPECT_EQ(files[2].filename().string().rfind("sensor_None_depth_video_", 0), 0u);
    RecordingReader file(files[0]);
    const auto frames = file.rectify_data();
    ASSERT_GE(frames.size(), 1u);
    // Every stored frame has a matching timestamp.
    EXPECT_EQ(frames.size(), file.timestamps().size());

    // The empty "marker_data" has the lattice shape of the Marker2D output, which is the
    // tracker's (the marker layout of the configuration may differ).
    const cv::Mat markers = value_mat(sensor->selectSensorInfo(OutputType::Marker2D));
    const auto marker_data = file.info("marker_data");
    ASSERT_TRUE(marker_data);
    // The dataset keeps the lattice rows and columns with a zero-length third dimension, because
    // no markers were written.
    EXPECT_EQ(marker_data->dims, (std::vector<hsize_t>{static_cast<hsize_t>(markers.rows),
                                                       static_cast<hsize_t>(markers.cols), 0}));
    // Ensures the configured row count differs from the tracker's, so the shape check above really
    // tells the two sources apart.
    EXPECT_NE(markers.rows, sensor->config().marker_config.nrow);

    // A second sensor replays the new recording frame for frame.
    VirtualCamera replay(files[0].string());
    // A fresh VirtualCamera reads the new file in stored order, and each frame must equal the
    // decoded stored element exactly.
    for (const auto& element : frames) {
        auto [ok, image] = replay.get_frame();
        ASSERT_TRUE(ok);
        EXPECT_EQ(cv::norm(*image, *decode_record_frame(element), cv::NORM_INF), 0.0);
    }
}

TEST_F(SensorTest, ConfigurationFilesRoundTripInBothFormats) {
    auto sensor = open_replay();
    TempDir out;
    // Non-default marker and force values, so that a restored configuration can be told apart from
    // the reset one below.
    const Value saved_marker = Value::dict({{"x0", 30}, {"y0", 50}, {"dx", 41.5}, {"nrow", 17}});
    sensor->resetMarkerConfig(saved_marker);
    sensor->_config_manager()->sensor_config.force_calibrate_param = std::vector<double>{1.5, 2, 3};
    const Value expected = sensor->fetchMarkerConfig();

    // The format follows the extension: a bare name is encrypted and decrypted with the runtime
    // passcode as JSON, while ".yaml" is plain YAML.
    for (const std::string name : {"halo_config", "halo_config.yaml"}) {
        testing::CaptureStdout captured;
        ASSERT_TRUE(sensor->saveConfig(out / name)) << name;
        if (name.ends_with(".yaml")) {
            const Value doc = yaml_load(testing::read_bytes(out / name));
            EXPECT_EQ(doc.at("SensorType"), Value("Halo"));
        } else {
            const Value doc = decrypt_config(out / name, runtime_passcode(), "json");
            EXPECT_EQ(doc.at("SensorType"), Value("Halo"));
        }

        // Both values are cleared before loading, so equality after loadConfig can only come from
        // the file.
        sensor->resetMarkerConfig(Value::dict());
        sensor->_config_manager()->sensor_config.force_calibrate_param =
            std::vector<double>{1, 1, 1};
        ASSERT_NE(sensor->fetchMarkerConfig(), expected);
        // On a replay, loading re-applies the rectifier and keeps the replay running.
        sensor->loadConfig(out / name);
        EXPECT_EQ(sensor->fetchMarkerConfig(), expected) << name;
        EXPECT_EQ(*sensor->config().sensor_config.force_calibrate_param,
                  (std::vector<double>{1.5, 2, 3}));
        EXPECT_EQ(value_mat(sensor->selectSensorInfo(OutputType::Rectify)).size(),
                  cv::Size(400, 700));
    }

    testing::CaptureStdout captured;
    // saveConfig reports a missing parent folder by printing and returning false rather than
    // throwing.
    EXPECT_FALSE(sensor->saveConfig(out / "missing" / "cfg"));
    EXPECT_NE(captured.text().find("Wrong save file path"), std::string::npos);
    // loadConfig, by contrast, throws ValueError with the full path in its message.
    try {
        sensor->loadConfig(out / "missing.yaml");
        ADD_FAILURE() << "a missing file cannot be loaded";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read from config file : " + (out / "missing.yaml").string());
    }
}

TEST_F(SensorTest, ResetsAndConfigurationChangesTakeTheRunnerLock) {
    // A recorder tick holds the runner's lock while it requests; these must wait for it rather
    // than change what the tick is reading.
    auto sensor = open_replay();
    const Value rectify = sensor->fetchRectifyConfig();
    const Value marker = sensor->fetchMarkerConfig();
    // Each operation runs on a worker thread while the test holds the runner lock.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"calibrateSensor", [&] { sensor->calibrateSensor(); }},
        {"resetReferenceImage", [&] { sensor->resetReferenceImage(); }},
        {"resetRectifyConfig", [&] { sensor->resetRectifyConfig(rectify); }},
        {"resetMarkerConfig", [&] { sensor->resetMarkerConfig(marker); }},
        {"loadConfig", [&] { sensor->loadConfig(std::nullopt); }},
    };
    for (const auto& [name, operation] : operations) {
        std::atomic<bool> done{false};
        std::thread worker;
        {
            // The guard returned by lock_requests holds the lock until the end of this block.
            auto held = sensor->_dag_runner()->lock_requests();
            worker = std::thread([&] {
                operation();
                done = true;
            });
            // A 150 ms grace period: a passing check shows only that the operation had not
            // finished by then.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_FALSE(done) << name << " ran beside a request";
        }
        // Joined only after the guard is gone; joining inside the block would deadlock against a
        // worker that is waiting for the lock.
        worker.join();
        EXPECT_TRUE(done) << name;
    }
    // The replay still serves frames after every operation has run.
    EXPECT_EQ(value_mat(sensor->selectSensorInfo(OutputType::Rectify)).size(), cv::Size(400, 700));
}

TEST_F(SensorTest, AnAutoRefresherOverASensorKeepsItAlive) {
    auto sensor = open_replay();
    // A weak_ptr observes the sensor's lifetime without extending it.
    const std::weak_ptr<Sensor> weak = sensor;
    // The handle gives the refresher shared ownership, which is what keeps the sensor alive after
    // the reset below.
    AutoRefresher refresher(sensor->dag_runner_handle());
    const cv::Mat first = *refresher.dag_runner()->reference_image();
    sensor.reset();  // the application lets go; the refresher's checks still reach the sensor
    EXPECT_FALSE(weak.expired());
    refresher.refreshReference();  // a rest frame: retaken
    // Different data pointers show that a new buffer replaced the reference, while original_ref
    // still points at the first one.
    EXPECT_NE(refresher.dag_runner()->reference_image()->data, first.data);
    ASSERT_TRUE(refresher.original_ref());
    EXPECT_EQ(refresher.original_ref()->data, first.data);
    refresher.release();
}

// extract_config returns the file named exactly after the serial. Another serial, one that climbs
// out of the folder, or an empty one gets nullopt, and the printed message is checked verbatim.
TEST(SensorConfigFiles, ExtractConfigFindsPerSerialFilesOnly) {
    TempDir dir;
    testing::write_bytes(dir / "S1", "x");
    EXPECT_EQ(Sensor::extract_config(dir.path(), "S1"), dir / "S1");
    for (const std::string serial : {"S2", "../S1", ""}) {
        testing::CaptureStdout captured;
        EXPECT_EQ(Sensor::extract_config(dir.path(), serial), std::nullopt) << serial;
        EXPECT_EQ(captured.text(), "Cann't find config file for " + serial + "\n");
    }
}

}  // namespace
}  // namespace tavex
