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
