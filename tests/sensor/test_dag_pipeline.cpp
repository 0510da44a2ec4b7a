// The split and all-in-one runners end to end on the kit's sample models, with the real marker
// tracker, force model and configuration, on generated gel images.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "../support/test_support.h"
#include "graph_test_support.h"
#include "tavexInterface/DAGRunner.h"

using namespace tavex;
using namespace tavex::testing;
using OT = OutputType;

namespace {

double max_abs(const cv::Mat& m) { return cv::norm(m.reshape(1), cv::NORM_INF); }

}  // namespace

TEST(GraphPipeline, SplitRunnerOnSampleModels) {
    SampleModelRig rig(kInferSize);
    SplitDAGRunner runner(rig.sensor);  // the unpressed first frame becomes the reference
    ASSERT_EQ(runner.reference_image()->size(), kInferSize);

    const std::vector<OT> types{OT::Depth,         OT::Marker2D, OT::Force,    OT::ForceResultant,
                                OT::MarkerUnorder, OT::Mesh3D,   OT::TimeStamp};
    const auto rest = runner.selectSensorInfo(types);
    ASSERT_EQ(rest.size(), types.size());
    const cv::Mat& depth = value_mat(rest[0]);
    EXPECT_EQ(depth.size(), kRectifySize);
    EXPECT_EQ(value_mat(rest[1]).size(), cv::Size(FlowTracker::kCols, FlowTracker::kRows));
    EXPECT_EQ(value_mat(rest[2]).channels(), 3);
    EXPECT_EQ(std::get<std::vector<double>>(rest[3]).size(), 6u);
    // Every printed dot is found: the gel counts as marked.
    EXPECT_GT(value_mat(rest[4]).rows, 100);
    EXPECT_GT(value_number(rest[6]), 0.0);

    rig.press = 60;
    const auto pressed = runner.selectSensorInfo({OT::Depth, OT::Difference});
    EXPECT_GT(max_abs(value_mat(pressed[0])), max_abs(depth) + 1e-3);
    EXPECT_EQ(value_mat(pressed[1]).size(), kRectifySize);
}

TEST(GraphPipeline, AllInOneRunnerOnTheMultiOutputModel) {
    const cv::Size small(96, 160);
    SampleModelRig rig(small);
    rig.config->infer_config.dag_type = DAGType::AllInOne;
    AllInOneDAGRunner runner(rig.sensor);
    ASSERT_TRUE(runner.reference_image_binary());
    EXPECT_EQ(runner.reference_image_binary()->size(), small);

    rig.press = 60;
    const auto r = runner.selectSensorInfo({OT::Difference, OT::Depth, OT::Marker2D, OT::Force});
    EXPECT_EQ(value_mat(r[0]).size(), small);
    EXPECT_EQ(value_mat(r[0]).type(), CV_8UC3);
    EXPECT_EQ(value_mat(r[1]).size(), small);
    EXPECT_EQ(value_mat(r[2]).type(), CV_32FC2);
    EXPECT_EQ(value_mat(r[3]).channels(), 3);
}

namespace {

// The split runner as a derived class: it keeps to one thread.
class OneThreadSplit : public SplitDAGRunner {
public:
    explicit OneThreadSplit(SensorAccess& sensor) : SplitDAGRunner(sensor) {}
};

}  // namespace

// The work the kit's split runner spreads over two threads comes out as one thread makes it:
// the same entries, in the same order, with the same values.
TEST(GraphPipeline, SpreadWorkGivesWhatOneThreadGives) {
    SampleModelRig rig(kInferSize);
    SplitDAGRunner spread(rig.sensor);
    OneThreadSplit plain(rig.sensor);
    const std::vector<OT> types{OT::Rectify, OT::Difference, OT::Depth, OT::Marker2D, OT::Force};
    for (const int press : {0, 40, 60}) {
        rig.press = press;
        const auto a = spread.selectSensorInfoDict(types);
        const auto b = plain.selectSensorInfoDict(types);
        ASSERT_EQ(a->size(), b->size());
        for (std::size_t k = 0; k < a->size(); ++k) {
            EXPECT_EQ(a->entries()[k].first, b->entries()[k].first) << k;
            EXPECT_TRUE(same_value(a->entries()[k].second, b->entries()[k].second))
                << to_string(a->entries()[k].first) << " press " << press;
        }
    }
}

// Results handed to the caller stay the caller's: later requests, which reuse the buffers of
// results that were dropped, never write into results still held.
TEST(GraphPipeline, HeldResultsStayAsTheyWere) {
    SampleModelRig rig(kInferSize);
    SplitDAGRunner runner(rig.sensor);
    const std::vector<OT> types{OT::Rectify, OT::Difference, OT::Depth, OT::Marker2D, OT::Force};
    rig.press = 60;
    const std::vector<SensorValue> held = runner.selectSensorInfo(types);
    std::vector<cv::Mat> copies;
    for (const SensorValue& v : held) copies.push_back(value_mat(v).clone());
    for (const int press : {0, 30, 60, 0}) {
        rig.press = press;
        runner.selectSensorInfo(types);  // dropped: their buffers go back for the next request
    }
    for (std::size_t k = 0; k < held.size(); ++k) {
        EXPECT_EQ(cv::norm(value_mat(held[k]), copies[k], cv::NORM_INF), 0.0)
            << to_string(types[k]);
    }
}

// Nothing of one request leaks into the next (the force model's depth, reused buffers): a runner
// that served other presses before, its results dropped each time, answers as a new one does.
TEST(GraphPipeline, AnswersDoNotDependOnEarlierRequests) {
    SampleModelRig rig(kInferSize);
    SplitDAGRunner used(rig.sensor);
    const std::vector<OT> types{OT::Depth, OT::Force, OT::ForceResultant, OT::Mesh3D};
    for (const int press : {60, 0, 40, 60}) {
        rig.press = press;
        const auto a = used.selectSensorInfo(types);
        rig.press = 0;
        SplitDAGRunner fresh(rig.sensor);  // takes the untouched gel as its reference
        rig.press = press;
        const auto b = fresh.selectSensorInfo(types);
        for (std::size_t k = 0; k < types.size(); ++k) {
            EXPECT_TRUE(same_value(a[k], b[k])) << to_string(types[k]) << " press " << press;
        }
    }
}
