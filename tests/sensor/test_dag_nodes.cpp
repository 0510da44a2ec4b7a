// The graph's nodes on stand-in cameras and engines with the real marker tracker, force model and
// configuration: image and depth nodes of both graphs, the marker, mesh and force stage, the
// reference reset, and the solver runners and runner choice.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "../support/test_support.h"
#include "graph_test_support.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/dataProcessor.h"
#include "utils/errors.h"

using namespace tavex;
using namespace tavex::testing;
using OT = OutputType;

namespace {

double max_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a.reshape(1), b.reshape(1), cv::NORM_INF);
}

// A reference pair at inference size: a grey marker-free image and an empty marker image.
std::pair<cv::Mat, cv::Mat> reference_pair() {
    // Both images are at inference size and all zero: a three-channel float image and a
    // one-channel float binary image, the shapes the solver runners' reference setter takes.
    return {cv::Mat(kInferSize, CV_32FC3, cv::Scalar::all(0.0)),
            cv::Mat::zeros(kInferSize, CV_32F)};
}

// Solver runners take no reference when they are built (see ReferencePairIsHandedIn), so the pair
// is handed in here before any node that reads the reference runs.
template <class Runner>
std::unique_ptr<Runner> solver_with_reference(SensorRig& rig) {
    auto runner = std::make_unique<Runner>(rig.sensor);
    auto [ref, ref_binary] = reference_pair();
    runner->setReferenceImage(ref, ref_binary);
    return runner;
}

// The static local builds the model once, from the grid of the tracker passed on the first call;
// later calls return that same model whatever tracker they pass, so tests share one model.
std::shared_ptr<fem::FemModel> halo_model(const FlowTracker& tracker) {
    static auto model = fem::FemModel::create("Halo", tracker.grid_init(), kRectifySize);
    return model;
}

}  // namespace

TEST(ImageNodes, RectifyReadsOneFrameForRawAndRectify) {
    EnvGuard env("TAVEX_OTVALUE", "2000");
    SensorRig rig;
    SolverDAGRunner runner(rig.sensor);
    // Raw and Rectify are asked for in one request, so the camera should be read once; raw_reads
    // counts each raw read.
    const auto cache = runner.selectSensorInfoDict({OT::Raw, OT::Rectify});
    EXPECT_EQ(rig.camera.raw_reads, 1);
    // The stand-in camera's frames arrive rectified, so both are the same frame.
    EXPECT_EQ(cache->mat(OT::Raw).data, cache->mat(OT::Rectify).data);

    // No frame: a clear failure, nothing stored.
    rig.camera.next_frame = [] { return std::optional<cv::Mat>(); };
    // A new, empty cache is passed in so that, after the failure, the test can check that the
    // failed request stored nothing in it.
    auto empty = std::make_shared<SensorCache>();
    try {
        runner.selectSensorInfo({OT::Rectify}, empty);
        ADD_FAILURE() << "a request without a frame succeeded";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("no frame"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(empty->empty());
    // The split runner reads a frame in its constructor to take its reference, so building it with
    // no frame available throws.
    EXPECT_THROW(SplitDAGRunner{rig.sensor}, RuntimeError);  // its reference needs a frame
}

TEST(ImageNodes, FirstDifferenceBecomesTheReference) {
    SensorRig rig;
    SolverDAGRunner runner(rig.sensor);
    ASSERT_FALSE(runner.reference_image());

    // No reference exists yet, so this request adopts its own marker-free image as the reference
    // and then compares the frame against it.
    const auto first = runner.selectSensorInfoDict({OT::Difference});  // frame value 0
    ASSERT_TRUE(runner.reference_image());
    EXPECT_EQ(runner.reference_image()->data, first->mat(OT::ImgMarkerFree).data);
    const cv::Mat& d1 = first->mat(OT::Difference);
    EXPECT_EQ(d1.type(), CV_8UC3);
    EXPECT_EQ(d1.size(), kRectifySize);
    // The frame is compared with itself, so every pixel sits at the resting value of about 110.
    EXPECT_NEAR(cv::mean(d1)[0], 110, 1);  // the frame against itself

    // The next frame is 10 brighter: 10 * 2.5 above the resting value, truncated.
    const auto second = runner.selectSensorInfoDict({OT::Difference});
    double lo = 0, hi = 0;
    cv::minMaxLoc(second->mat(OT::Difference).reshape(1), &lo, &hi);
    // The difference is 10 * 2.5 = 25 above the resting 110, which gives 135. The lower bound of
    // 134 allows for the resize putting a value just under 135, which truncation then drops to
    // 134.
    EXPECT_GE(lo, 134);  // the resize may leave a value an ulp below 135 before truncation
    EXPECT_LE(hi, 135);
    // A second Difference request keeps the first reference; it does not replace it.
    EXPECT_EQ(runner.reference_image()->data, first->mat(OT::ImgMarkerFree).data);
    EXPECT_EQ(second->mat(OT::ImgObjEnhance).size(), kInferSize);
}

// Depth is fineness * fine + (1 - fineness) * coarse. For example, 0.6 * 2 + 0.4 * -1 = 0.8, and
// 1.5 * 2 + (-0.5) * -1 = 3.5, which shows that fineness is not clipped to [0, 1].
TEST(ImageNodes, DepthBlendsFineAndCoarseByFineness) {
    SensorRig rig;
    SolverDAGRunner runner(rig.sensor);
    const cv::Mat fine(kRectifySize, CV_32F, cv::Scalar(2.0));
    const cv::Mat coarse(kRectifySize, CV_32F, cv::Scalar(-1.0));
    auto depth = [&](double fineness) {
        // Fineness is read from the configuration's kwargs on each request, so changing it between
        // calls takes effect at once.
        rig.config->kwargs.set("fineness", fineness);
        auto cache = std::make_shared<SensorCache>();
        cache->set(OT::FineDepth, fine);
        cache->set(OT::CoarseDepth, coarse);
        return value_mat(runner.selectSensorInfo({OT::Depth}, cache)[0]);
    };
    const struct {
        double fineness;
        double expected;
    } cases[] = {{1.0, 2.0}, {0.0, -1.0}, {0.6, 0.8}, {1.5, 3.5}};  // no clipping
    for (const auto& c : cases) {
        const cv::Mat d = depth(c.fineness);
        EXPECT_EQ(d.type(), CV_32F);
        EXPECT_NEAR(d.at<float>(350, 200), c.expected, 1e-6) << c.fineness;
    }
    // On a sensor without markers the blend is skipped, and Depth is the fine depth's own buffer,
    // not a copy.
    rig.sensor.marker = false;
    EXPECT_EQ(depth(0.6).data, fine.data);  // the fine depth itself
}

TEST(ImageNodes, SplitChainShapesAndTracker) {
    EnvGuard env("TAVEX_OTVALUE", "200");
    SensorRig rig;
    rig.engine.flow_value = cv::Scalar(0.1, 0.0, -0.5);
    // Coarse depth that grows by row, to show which rows survive the trim.
    rig.engine.flow_field = cv::Mat(ScriptedEngine::kFlowRows, ScriptedEngine::kFlowCols, CV_32FC3);
    // The third channel of each flow row holds its row index, so after trimming and resizing, the
    // coarse depth values show which source rows were kept.
    for (int r = 0; r < rig.engine.flow_field.rows; ++r) {
        rig.engine.flow_field.row(r).setTo(cv::Scalar(0.1, 0.0, r));
    }
    auto runner = solver_with_reference<SolverDAGRunner>(rig);

    const auto c = runner->selectSensorInfoDict(
        {OT::Depth, OT::Marker2D, OT::Flow, OT::ImgMarkerEnhance, OT::Difference});
    EXPECT_EQ(rig.engine.marker_calls, 1);
    // The marker network gets the enhanced marker image and the reference binary image as the same
    // buffers that the cache and the runner hold.
    EXPECT_EQ(rig.engine.last_marker_inputs[0].data, c->mat(OT::ImgMarkerEnhance).data);
    EXPECT_EQ(rig.engine.last_marker_inputs[1].data, runner->reference_image_binary()->data);

    EXPECT_EQ(c->mat(OT::Difference).size(), kRectifySize);
    EXPECT_EQ(c->mat(OT::FineDepth).size(), kRectifySize);
    EXPECT_EQ(c->mat(OT::ImgMarkerEnhance).size(), kInferSize);
    EXPECT_EQ(c->mat(OT::ImgMarkerEnhance).channels(), 1);
    const cv::Mat& flow = c->mat(OT::Flow);
    // The flow loses 4 cells on each side: 8 columns and 8 rows in all.
    EXPECT_EQ(flow.size(), cv::Size(ScriptedEngine::kFlowCols - 8, ScriptedEngine::kFlowRows - 8));
    EXPECT_EQ(flow.channels(), 3);
    const cv::Mat& coarse = c->mat(OT::CoarseDepth);
    EXPECT_EQ(coarse.size(), kRectifySize);
    EXPECT_NEAR(coarse.at<float>(0, 0), 3.0, 0.1);  // border of 3 removed
    // Rows 3 to kFlowRows - 4 survive, a border of 3 on each side, and are resized to the
    // rectified height, so its last row (699) comes out near kFlowRows - 4. The 0.1 tolerance
    // allows for interpolation.
    EXPECT_NEAR(coarse.at<float>(699, 0), ScriptedEngine::kFlowRows - 4, 0.1);

    // The tracker moved every marker 0.1 * 60 pixels right; Marker2D is a float copy.
    const cv::Mat& m = c->mat(OT::Marker2D);
    EXPECT_EQ(m.type(), CV_32FC2);
    cv::Mat expected;
    rig.tracker.grid_init().convertTo(expected, CV_32F);
    // An x flow of 0.1 scaled by 60 pixels moves each marker 6 to the right and leaves y
    // unchanged.
    expected += cv::Scalar(6, 0);
    EXPECT_EQ(max_abs_diff(m, expected), 0.0);
    EXPECT_EQ(max_abs_diff(c->mat(OT::Marker2DFlip), convertMarkerToFem(m, kRectifySize)), 0.0);
    // changed shares its buffer with the cache's Marker2D, so adding 100 writes into that result.
    // The tracker's current grid still shows only the +6 move, which proves Marker2D is not the
    // tracker's memory.
    cv::Mat changed = m;
    changed += cv::Scalar(100, 100);
    EXPECT_EQ(rig.tracker.grid_curr().at<cv::Vec2i>(0, 0),
              rig.tracker.grid_init().at<cv::Vec2i>(0, 0) + cv::Vec2i(6, 0));
}

TEST(ImageNodes, AllInOneChainStaysAtInferenceSize) {
    EnvGuard env("TAVEX_OTVALUE", "200");
    SensorRig rig;
    rig.config->infer_config.dag_type = DAGType::AllInOne;
    auto runner = solver_with_reference<SolverAllInOneDAGRunner>(rig);

    const auto c =
        runner->selectSensorInfoDict({OT::Difference, OT::Depth, OT::Marker2D, OT::Flow});
    EXPECT_EQ(rig.engine.allinone_calls, 1);
    // The single all-in-one network call is fed the float frame, the reference, and the reference
    // binary image, each as the buffer the runner holds.
    EXPECT_EQ(rig.engine.last_allinone_inputs[0].data, c->mat(OT::ImgFloat).data);
    EXPECT_EQ(rig.engine.last_allinone_inputs[1].data, runner->reference_image()->data);
    EXPECT_EQ(rig.engine.last_allinone_inputs[2].data, runner->reference_image_binary()->data);

    const cv::Mat& diff = c->mat(OT::Difference);
    EXPECT_EQ(diff.type(), CV_8UC3);
    EXPECT_EQ(diff.size(), kInferSize);
    // The difference stays at inference size: 0.5 * 255 = 127.5, truncated to 127.
    EXPECT_EQ(diff.at<cv::Vec3b>(0, 0), cv::Vec3b(127, 127, 127));  // 0.5 * 255 truncated
    EXPECT_EQ(c->mat(OT::FineDepth).size(), kInferSize);
    EXPECT_EQ(c->mat(OT::CoarseDepth).size(), kInferSize);
    // With fineness 0.6, the fine depth of -0.25 and the coarse depth of -0.5 blend to 0.6 * -0.25
    // + 0.4 * -0.5 = -0.35.
    EXPECT_NEAR(c->mat(OT::Depth).at<float>(10, 10), 0.6 * -0.25 + 0.4 * -0.5, 1e-6);
    EXPECT_EQ(c->mat(OT::Flow).channels(), 2);
    EXPECT_FALSE(c->contains(OT::ImgObjEnhance));

    // Without markers: no coarse depth, the depth is the fine depth itself.
    rig.sensor.marker = false;
    const auto plain = runner->selectSensorInfoDict({OT::Depth});
    EXPECT_FALSE(plain->contains(OT::CoarseDepth));
    EXPECT_EQ(plain->mat(OT::Depth).data, plain->mat(OT::FineDepth).data);

    rig.engine.has_allinone = false;
    // Without the all-in-one network, the depth node fails with TypeError.
    EXPECT_THROW(runner->selectSensorInfo({OT::Depth}), TypeError);
}

TEST(MarkerNodes, ThreeDMeshAndForceOutputs) {
    SensorRig rig;
    auto model = halo_model(rig.tracker);
    rig.sensor.model = model.get();
    rig.engine.flow_value = cv::Scalar(0.05, -0.03, -0.4);
    auto runner = solver_with_reference<SolverDAGRunner>(rig);

    const auto c = runner->selectSensorInfoDict({OT::Marker3D, OT::Marker3DFlow, OT::Marker3DInit,
                                                 OT::Mesh3D, OT::Mesh3DFlow, OT::Mesh3DInit,
                                                 OT::ForceResultant, OT::Marker2DInit});
    // Each 3-D flow must equal its current positions minus its rest positions, to within
    // floating-point error.
    EXPECT_LT(
        max_abs_diff(c->mat(OT::Marker3D) - c->mat(OT::Marker3DInit), c->mat(OT::Marker3DFlow)),
        1e-12);
    EXPECT_LT(max_abs_diff(c->mat(OT::Mesh3D) - c->mat(OT::Mesh3DInit), c->mat(OT::Mesh3DFlow)),
              1e-12);
    // The rest positions are the model's and the tracker's own arrays.
    EXPECT_EQ(c->mat(OT::Marker3DInit).data, model->marker_xyz_init().data);
    EXPECT_EQ(c->mat(OT::Mesh3DInit).data, model->top_xyz().data);
    EXPECT_EQ(c->mat(OT::Marker2DInit).data, rig.tracker.grid_init().data);
    EXPECT_EQ(c->mat(OT::Marker2DInit).type(), CV_32SC2);
    // The resultant force holds six numbers, and computing it also stores ForceNorm.
    EXPECT_EQ(std::get<std::vector<double>>(c->at(OT::ForceResultant)).size(), 6u);
    EXPECT_TRUE(c->contains(OT::ForceNorm));

    // The model is given the depth negated and mirrored left to right.
    cv::Mat d;
    // Flip code 1 mirrors the depth about the vertical axis. The negated, mirrored depth passed to
    // the model directly must reproduce Marker3DFlow exactly.
    cv::flip(c->mat(OT::Depth), d, 1);
    const cv::Mat direct = model->get_marker_flow(c->mat(OT::Marker2DFlip), -d);
    EXPECT_EQ(max_abs_diff(direct, c->mat(OT::Marker3DFlow)), 0.0);
}

TEST(MarkerNodes, UnorderedMarkersUseFixedAndConfiguredMinimumAreas) {
    SensorRig rig;
    SolverDAGRunner runner(rig.sensor);
    // Given at the marker frame's size, so the detection's resize changes nothing.
    cv::Mat bin = cv::Mat::zeros(kRectifySize, CV_32F);
    // The blob is 9 * 8 = 72 pixels. That is under the fixed minimum of 80 but over the configured
    // 60, so only the configurable node keeps it.
    bin(cv::Rect(50, 50, 9, 8)).setTo(1.0f);      // 72: below the fixed 80, above 60
    bin(cv::Rect(200, 300, 10, 10)).setTo(1.0f);  // 100
    auto rows = [&](OT type) {
        auto cache = std::make_shared<SensorCache>();
        cache->set(OT::ImgMarkerEnhance, bin);
        return value_mat(runner.selectSensorInfo({type}, cache)[0]).rows;
    };
    EXPECT_EQ(rig.config->marker_config.min_area, 60);
    EXPECT_EQ(rows(OT::MarkerUnorder), 1);
    EXPECT_EQ(rows(OT::MarkerUnorderNonFix), 2);
    // At 90, the 72-pixel blob also fails the configured minimum. The fixed-minimum node is
    // unaffected and still finds only the 100-pixel blob.
    rig.config->marker_config.min_area = 90;
    EXPECT_EQ(rows(OT::MarkerUnorder), 1);
    EXPECT_EQ(rows(OT::MarkerUnorderNonFix), 1);
}

TEST(MarkerNodes, RetiredForceNodesWarnFirst) {
    SensorRig rig;
    rig.sensor.model = halo_model(rig.tracker).get();
    SolverDAGRunner runner(rig.sensor);
    std::vector<std::string> warnings;
    // The sink records each warning as "category: text" so the exact messages can be compared
    // afterwards.
    auto previous = set_warn_sink([&](std::string_view category, std::string_view text) {
        warnings.push_back(std::string(category) + ": " + std::string(text));
    });
    SensorCache cache;  // no mesh displacement: the node fails after warning
    EXPECT_THROW(runner._cal_force(cache), KeyError);
    EXPECT_THROW(runner._cal_force_norm(cache), KeyError);
    // The previous sink is restored before the checks, so warnings after this point do not reach
    // the lambda, which refers to the local vector.
    set_warn_sink(previous);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "DeprecationWarning: 函数 _cal_force 已弃用。Use _cal_force_approx instead",
                  "DeprecationWarning: 函数 _cal_force_norm 已弃用。Use _cal_force_approx "
                  "instead"}));
}

TEST(ReferenceReset, SplitAndAllInOneBinaryImages) {
    SensorRig rig;
    // Building the split runner reads one camera frame and sets both the reference image and its
    // binary image.
    SplitDAGRunner runner(rig.sensor);  // takes its first reference from the camera
    EXPECT_EQ(rig.camera.frame_reads, 1);
    ASSERT_TRUE(runner.reference_image());
    ASSERT_TRUE(runner.reference_image_binary());

    // Both images given: neither the camera nor the marker-free network is used.
    cv::Mat img(kInferSize, CV_32FC3, cv::Scalar::all(0.5));
    img(cv::Rect(10, 10, 5, 5)).setTo(cv::Scalar::all(0.4));
    const cv::Mat ref(kInferSize, CV_32FC3, cv::Scalar::all(0.5));
    const int diff_calls = rig.engine.diff_calls;
    // With both images given, the reference is ref itself. The binary image is computed with
    // convertMarkerEnhance from the two images, with no camera read and no marker-free network
    // call.
    runner.resetReferenceImage(img, ref);
    EXPECT_EQ(rig.camera.frame_reads, 1);
    EXPECT_EQ(rig.engine.diff_calls, diff_calls);
    EXPECT_EQ(runner.reference_image()->data, ref.data);
    EXPECT_EQ(max_abs_diff(*runner.reference_image_binary(), convertMarkerEnhance(img, ref)), 0.0);

    // The all-in-one kind takes the network's binary image, fed with channel 0 of the image.
    rig.config->infer_config.dag_type = DAGType::AllInOne;
    runner.resetReferenceImage(img, ref);
    ASSERT_EQ(rig.engine.last_allinone_inputs.size(), 3u);
    const cv::Mat& third = rig.engine.last_allinone_inputs[2];
    EXPECT_EQ(third.channels(), 1);
    cv::Mat c0;
    cv::extractChannel(img, c0, 0);
    EXPECT_EQ(max_abs_diff(third, c0), 0.0);
    // Every pixel of the binary image from the all-in-one network is exactly 1.0.
    EXPECT_EQ(cv::countNonZero(*runner.reference_image_binary() != 1.0f), 0);
}

TEST(ReferenceReset, AFailedResetKeepsTheOldPair) {
    SensorRig rig;
    SplitDAGRunner runner(rig.sensor);
    const cv::Mat old_ref = *runner.reference_image();
    const cv::Mat old_bin = *runner.reference_image_binary();
    const cv::Mat img(kInferSize, CV_32FC3, cv::Scalar::all(0.3));

    // Replacing kwargs with a dict that holds only fineness removes the binary threshold the reset
    // needs, so the reset fails with KeyError.
    rig.config->kwargs = Value::dict({{"fineness", 0.6}});  // no binary threshold
    EXPECT_THROW(runner.resetReferenceImage(img, img), KeyError);
    rig.config->infer_config.dag_type = DAGType::AllInOne;
    rig.engine.has_allinone = false;
    EXPECT_THROW(runner.resetReferenceImage(img, img), TypeError);
    rig.camera.next_frame = [] { return std::optional<cv::Mat>(); };
    EXPECT_THROW(runner.resetReferenceImage(), RuntimeError);

    // After each of the three failures, the runner still holds the original reference buffers; no
    // half-finished reset is kept.
    EXPECT_EQ(runner.reference_image()->data, old_ref.data);
    EXPECT_EQ(runner.reference_image_binary()->data, old_bin.data);
}

TEST(SolverRunners, ReferencePairIsHandedIn) {
    SensorRig rig;
    SolverDAGRunner split(rig.sensor);
    SolverAllInOneDAGRunner aio(rig.sensor);
    // Neither solver runner reads the camera when it is built.
    EXPECT_EQ(rig.camera.frame_reads + rig.camera.raw_reads, 0);
    // The split solver's node table has 23 entries and the all-in-one solver's has 19.
    EXPECT_EQ(split._dict_of_find().size(), 23u);
    EXPECT_EQ(aio._dict_of_find().size(), 19u);

    const cv::Mat a(2, 2, CV_32FC3), b(2, 2, CV_32F);
    for (auto* set : {static_cast<DAGBase*>(&split), static_cast<DAGBase*>(&aio)}) {
        // Resetting a solver runner with no arguments takes no frame: it leaves no reference when
        // none was set, and it keeps a pair that was handed in.
        set->resetReferenceImage();
        EXPECT_FALSE(set->reference_image());
    }
    split.setReferenceImage(a, b);
    aio.setReferenceImage(a, b);
    for (auto* r : {static_cast<DAGBase*>(&split), static_cast<DAGBase*>(&aio)}) {
        EXPECT_EQ(r->reference_image()->data, a.data);
        EXPECT_EQ(r->reference_image_binary()->data, b.data);
        r->resetReferenceImage();
        EXPECT_EQ(r->reference_image()->data, a.data);
    }
    EXPECT_EQ(rig.camera.frame_reads, 0);
}

// Local and Virtual connections pick a runner by graph kind and read one frame for the reference
// while being built. Remote picks the same runner for both kinds, and Solver picks by kind;
// neither Remote nor Solver takes a reference.
TEST(RunnerChoice, ConnectionTypeAndGraphKindPickTheRunner) {
    const struct {
        ConnectionType connection;
        DAGType dag;
        std::string_view runner;
        bool takes_reference;
    } cases[] = {
        {ConnectionType::Local, DAGType::Split, "SplitDAGRunner", true},
        {ConnectionType::Virtual, DAGType::Split, "SplitDAGRunner", true},
        {ConnectionType::Local, DAGType::AllInOne, "AllInOneDAGRunner", true},
        {ConnectionType::Virtual, DAGType::AllInOne, "AllInOneDAGRunner", true},
        {ConnectionType::Remote, DAGType::Split, "RemoteDAGRunner", false},
        {ConnectionType::Remote, DAGType::AllInOne, "RemoteDAGRunner", false},
        {ConnectionType::Solver, DAGType::Split, "SolverDAGRunner", false},
        {ConnectionType::Solver, DAGType::AllInOne, "SolverAllInOneDAGRunner", false},
    };
    for (const auto& c : cases) {
        SensorRig rig;
        rig.config->sensor_config.connection_type = c.connection;
        rig.config->infer_config.dag_type = c.dag;
        // A new rig is made for each case so that frame_reads counts only this runner's
        // construction.
        const auto runner = DAGManager::create(rig.sensor);
        EXPECT_EQ(runner->class_name(), c.runner);
        EXPECT_EQ(rig.camera.frame_reads, c.takes_reference ? 1 : 0) << c.runner;
        EXPECT_EQ(runner->reference_image().has_value(), c.takes_reference) << c.runner;
    }
}
