/*
 * Checks that a replayed sensor's runtime export rebuilds an equivalent SensorSolver, which
 * computes outputs from an image it is given instead of from a camera. An export is either written
 * to a runtime_<serial> file or, in binary mode, returned as bytes; createSolver reads either
 * form, and a solver can export again. Failure tests cover blocked writes, serials that are not a
 * single path component, and runtime files that are missing, encrypted with another passcode or
 * missing their key, all reported by printing and by falsey or null results. The last test
 * round-trips a fully set ConfigManager through the pickle allow-list codec.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "graph_test_support.h"
#include "sensor_fixture.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/runtimeCodec.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"
#include "utils/settings.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using testing::ReplayedSensorTest;
using testing::same_value;
using testing::TempDir;

using RuntimeTest = ReplayedSensorTest;

TEST_F(RuntimeTest, SolverFromAnExportComputesWhatTheSensorComputes) {
    auto sensor = open_replay();
    TempDir out;
    // Declared outside the block so it outlives the stdout capture.
    RuntimeExport exported;
    {
        testing::CaptureStdout captured;
        exported = sensor->exportRuntimeConfig(out.path());
        // The printed message must contain the exported file's path.
        EXPECT_NE(captured.text().find("模型已并保存到: " + (out / "runtime_None").string()),
                  std::string::npos);
    }
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported.path, out / "runtime_None");

    std::shared_ptr<SensorSolver> solver = Sensor::createSolver(*exported.path);
    ASSERT_TRUE(solver);
    // The solver reports the Solver connection type even though the exporting sensor was Virtual.
    EXPECT_EQ(solver->config().sensor_config.connection_type, ConnectionType::Solver);
    EXPECT_EQ(solver->config().marker_config.to_dict(), sensor->config().marker_config.to_dict());
    EXPECT_EQ(solver->has_marker(), sensor->has_marker());

    // The same frames through both, from the same starting state: the same values.
    const std::vector<OutputType> types{OutputType::Difference, OutputType::Depth,
                                        OutputType::Marker2D,   OutputType::Marker3D,
                                        OutputType::Force,      OutputType::ForceResultant};
    // Rectify is prepended so the sensor's own rectified frame can feed the solver; this puts
    // expected[k + 1] in line with types[k].
    std::vector<OutputType> with_rectify{OutputType::Rectify};
    with_rectify.insert(with_rectify.end(), types.begin(), types.end());
    // Three consecutive requests starting two frames before kDeepFrame, so the compared frames
    // include the press and not only rest frames.
    seek(*sensor, kDeepFrame - 2);
    for (int i = 0; i < 3; ++i) {
        const std::vector<SensorValue> expected = sensor->selectSensorInfo(with_rectify);
        const cv::Mat image = value_mat(expected[0]);
        // The solver gets exactly the sensor's image, so any mismatch comes from its own
        // computation or state.
        const std::vector<SensorValue> got = solver->selectSensorInfo(types, image);
        ASSERT_EQ(got.size(), types.size());
        for (std::size_t k = 0; k < types.size(); ++k) {
            EXPECT_TRUE(same_value(got[k], expected[k + 1]))
                << to_string(types[k]) << " frame " << i;
        }
    }

    // A solver needs its image, and has neither camera nor recorder.
    try {
        // With no image, the solver throws ValueError with a fixed message.
        solver->selectSensorInfo(OutputType::Depth, std::nullopt);
        ADD_FAILURE() << "no image given";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "'rectify_image' must be provided for solver");
    }
    // getAllSensorInfo takes no image and so fails with ValueError, while camera and recorder
    // operations raise AttributeError.
    EXPECT_THROW(solver->getAllSensorInfo(), ValueError);
    EXPECT_THROW(solver->getCameraID(), AttributeError);
    EXPECT_THROW(solver->startSaveSensorInfo(out.path(), std::nullopt), AttributeError);
    // Reset and release are still allowed on a solver.
    solver->resetReferenceImage();
    solver->release();
}

TEST_F(RuntimeTest, ExportsOfASolverAndBinaryExportsCarryTheSameRuntime) {
    auto sensor = open_replay();
    TempDir out;
    testing::CaptureStdout captured;
    // true selects binary mode, which returns the runtime as bytes.
    const RuntimeExport bytes = sensor->exportRuntimeConfig(out / "made", true);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bytes.bytes.has_value());
    // The target folder is created even in binary mode.
    EXPECT_TRUE(fs::is_directory(out / "made"));
    EXPECT_TRUE(fs::is_empty(out / "made"));  // binary: nothing written

    // Bytes written to a file load with createSolver just like a normal export.
    testing::write_bytes(out / "rt", *bytes.bytes);
    auto solver = Sensor::createSolver(out / "rt");
    ASSERT_TRUE(solver);
    const RuntimeExport again = solver->exportRuntimeConfig(out / "again");
    ASSERT_TRUE(again);
    auto solver2 = Sensor::createSolver(*again.path);
    ASSERT_TRUE(solver2);
    auto* r1 = solver->_dag_runner();
    auto* r2 = solver2->_dag_runner();
    // Pixel-for-pixel equality of the reference images across both solvers and the original sensor
    // shows that the reference survives two export generations.
    EXPECT_EQ(cv::norm(*r1->reference_image(), *r2->reference_image(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(*r1->reference_image_binary(), *r2->reference_image_binary(), cv::NORM_INF),
              0.0);
    EXPECT_EQ(
        cv::norm(*r1->reference_image(), *sensor->_dag_runner()->reference_image(), cv::NORM_INF),
        0.0);
    // Records compare by identity (ConfigManager defines no equality): their fields by repr.
    EXPECT_EQ(py_repr(config_manager_to_value(solver->config())),
              py_repr(config_manager_to_value(solver2->config())));
}

TEST_F(RuntimeTest, FailuresAreReported) {
    auto sensor = open_replay();
    TempDir out;
    // Export: a folder where the file should go makes the write fail.
    fs::create_directories(out / "blocked" / "runtime_None");
    {
        testing::CaptureStdout captured;
        // A directory already sits at the file's path, so the write fails and the export is
        // falsey.
        const RuntimeExport failed = sensor->exportRuntimeConfig(out / "blocked");
        EXPECT_FALSE(failed);
        EXPECT_NE(captured.text().find("Error occurs in export runtime config."),
                  std::string::npos);
    }
    // Serial numbers become file names only when they are single path components; the binary
    // export names no file and takes any serial.
    sensor->_config_manager()->sensor_config.serial_number = "../escape";
    {
        testing::CaptureStdout captured;
        // "../escape" is refused for a file export, but binary export still succeeds; the check
        // below confirms nothing was written outside out.
        EXPECT_FALSE(sensor->exportRuntimeConfig(out.path()));
        EXPECT_TRUE(sensor->exportRuntimeConfig(out.path(), true).bytes.has_value());
    }
    EXPECT_FALSE(fs::exists(out.path().parent_path() / "escape"));
    sensor->_config_manager()->sensor_config.serial_number = "SN:01+A&B 2";
    {
        testing::CaptureStdout captured;
        const RuntimeExport written = sensor->exportRuntimeConfig(out.path());
        ASSERT_TRUE(written);
        // Colon, plus, ampersand and space are kept verbatim in the file name.
        EXPECT_EQ(*written.path, out / "runtime_SN:01+A&B 2");
        EXPECT_TRUE(fs::is_regular_file(out / "runtime_SN:01+A&B 2"));
    }

    // Reading: missing file, another passcode, a mapping without "ConfigManager".
    allow_runtime_classes();
    // "wrong" uses the right passcode but lacks the ConfigManager key, "other" has the key under
    // another passcode, and "absent" does not exist.
    encrypt_config(Value::dict({{"x", 1}}), out / "wrong", runtime_passcode(), "pickle");
    encrypt_config(Value::dict({{"ConfigManager", 1}}), out / "other", "another passcode",
                   "pickle");
    struct Case {
        fs::path path;
        std::string message;
    };
    // Only the "wrong" case has a pinned message; for the others only the common prefix is
    // checked.
    for (const Case& c : {Case{out / "absent", ""}, Case{out / "other", ""},
                          Case{out / "wrong", "Wrong runtime path!"}}) {
        testing::CaptureStdout captured;
        EXPECT_EQ(Sensor::createSolver(c.path), nullptr);
        const std::string head = "Read runtime from " + c.path.string() + " failed! ";
        EXPECT_EQ(captured.text().rfind(head, 0), 0u) << captured.text();
        if (!c.message.empty()) {
            EXPECT_EQ(captured.text(), head + c.message + "\n");
        }
    }
}

TEST(RuntimeCodec, ConfigurationRoundTripsThroughThePickleAllowList) {
    allow_runtime_classes();
    // The allow-list, kept apart from the records, names their fields in their own order.
    const auto field_names = [](const Value& dict) {
        std::vector<std::string> names;
        for (const auto& [key, value] : dict.as_dict().items) names.push_back(key.as_str());
        return names;
    };
    // Default records must list their fields in exactly the allow-list order.
    EXPECT_EQ(field_names(MarkerConfig{}.to_dict()), runtime_classes::kMarkerConfigFields);
    EXPECT_EQ(field_names(RectifyConfig{}.to_dict()), runtime_classes::kRectifyConfigFields);
    // Every section is then set to non-default values, so each field has to survive the round
    // trip.
    auto config = std::make_shared<ConfigManager>(ConfigManager::Restore{});
    config->sensor_config.serial_number = "S1";
    config->sensor_config.camera_id = 2;
    config->sensor_config.connection_type = ConnectionType::Local;
    // from_name looks in the kit registry and throws KeyError if "Pellix" is not listed there.
    config->sensor_config.sensor_type = SensorType::from_name("Pellix");
    config->sensor_config.camera_source = CameraSource::AV_V4L2;
    config->sensor_config.force_calibrate_param = std::vector<double>{1.0, 0.5, 2.0};
    config->sensor_config.has_marker = false;
    config->infer_config.infer_type = InferType::RKNN;
    config->infer_config.machine_type = MachineType::RK3588;
    config->infer_config.dag_type = DAGType::AllInOne;
    config->infer_config.cache_from_remote = {OutputType::Depth, OutputType::Marker2D};
    config->marker_config.dx = 41.5;
    config->rectify_config.rot = 1.25;
    config->kwargs = Value::dict({{"fineness", 0.6}, {"binary_threshold", -0.025}});
    config->config_ready = true;

    // The value passes through a real pickle dump and load before being rebuilt into a
    // ConfigManager.
    const Value value = config_manager_to_value(*config);
    const Value back_value = pickle_loads(pickle_dumps(value));
    EXPECT_EQ(py_repr(back_value), py_repr(value));  // records compare by identity
    std::shared_ptr<ConfigManager> back = config_manager_from_value(back_value);
    EXPECT_EQ(py_repr(config_manager_to_value(*back)), py_repr(value));
    // SensorType equality also depends on the registry, so the restored type must resolve to the
    // same kit registry member.
    EXPECT_EQ(back->sensor_config.sensor_type, config->sensor_config.sensor_type);
    EXPECT_EQ(back->infer_config.cache_from_remote, config->infer_config.cache_from_remote);

    // Values of another shape are refused.
    EXPECT_THROW(config_manager_from_value(Value::dict()), TypeError);
    // A record whose class path is outside the allow-list is refused with TypeError, even though
    // its fields are unchanged.
    Record renamed = value.as_record();
    renamed.class_path = "builtins.object";
    EXPECT_THROW(config_manager_from_value(Value(renamed)), TypeError);
}

}  // namespace
}  // namespace tavex
