// The remote runner against a test camera that serves scripted mappings: which types it asks for,
// when it retries, how it fails, and what it computes locally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/test_support.h"
#include "graph_test_support.h"
#include "tavexInterface/DAGRunner.h"
#include "utils/errors.h"

using namespace tavex;
using namespace tavex::testing;
using OT = OutputType;

namespace {

// The force node only logs, so no force model is needed.
class LoggingRemote : public RemoteDAGRunner {
public:
    using RemoteDAGRunner::RemoteDAGRunner;
    std::vector<std::string> log;
    void _cal_force_approx(SensorCache& c) override {
        log.push_back("_cal_force_approx");
        c.set(OT::Force, c.mat(OT::Depth));
        c.set(OT::ForceNorm, c.mat(OT::Depth));
    }
};

// A mapping as a serving computer publishes it.
std::shared_ptr<SensorCache> mapping(const std::vector<OT>& types) {
    auto m = std::make_shared<SensorCache>();
    for (OT t : types) m->set(t, cv::Mat(2, 2, CV_32FC2, cv::Scalar(static_cast<int>(t), 0)));
    return m;
}

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(RemoteRunner, AsksOnlyForTheRemoteTypesItNeeds) {
    SensorRig rig;
    LoggingRemote runner(rig.sensor);
    EXPECT_EQ(runner._dict_of_find().size(), 11u);
    EXPECT_FALSE(runner.reference_image());  // no reference taken
    auto served = mapping({OT::Depth, OT::Marker2DFlip, OT::Difference});
    rig.camera.next_data = [&](const std::vector<OT>&) { return served; };

    // Time stamps and rest lattices need nothing from the serving computer.
    runner.selectSensorInfo({OT::TimeStamp, OT::Marker2DInit});
    EXPECT_TRUE(rig.camera.data_requests.empty());

    // A force asks for the flipped lattice, then depth, and is computed here.
    const auto force = runner.selectSensorInfo({OT::Force});
    ASSERT_EQ(rig.camera.data_requests.size(), 1u);
    EXPECT_EQ(rig.camera.data_requests[0], (std::vector<OT>{OT::Marker2DFlip, OT::Depth}));
    EXPECT_EQ(runner.log, std::vector<std::string>{"_cal_force_approx"});
    EXPECT_TRUE(served->marked());  // the mapping served as the request's cache

    // Depth alone comes as it was received; nothing runs locally.
    served = mapping({OT::Depth, OT::Difference});
    const cv::Mat received = served->mat(OT::Depth);
    const auto depth = runner.selectSensorInfo({OT::Depth});
    EXPECT_EQ(value_mat(depth[0]).data, received.data);
    EXPECT_EQ(runner.log.size(), 1u);
    EXPECT_EQ(rig.camera.data_requests.back(), std::vector<OT>{OT::Depth});
}

TEST(RemoteRunner, RetriesUntilAFreshMappingArrives) {
    SensorRig rig;
    RemoteDAGRunner runner(rig.sensor);
    auto used = mapping({OT::Depth});
    used->mark();  // it served an earlier request
    auto fresh = mapping({OT::Depth});

    int calls = 0;
    rig.camera.next_data = [&](const std::vector<OT>&) { return ++calls < 3 ? used : fresh; };
    EXPECT_NO_THROW(runner.selectSensorInfo({OT::Depth}));
    EXPECT_EQ(calls, 3);

    // A mapping lacking a needed type counts as a failed attempt as well.
    calls = 0;
    auto lacking = mapping({OT::Difference});
    rig.camera.next_data = [&](const std::vector<OT>&) { return ++calls % 2 ? lacking : used; };
    EXPECT_EQ(failure_of([&] { runner.selectSensorInfo({OT::Depth}); }),
              "Remote data fetch failed, check connection");
    EXPECT_EQ(calls, 50);

    // No mapping at all ends the fetch at once.
    calls = 0;
    rig.camera.next_data = [&](const std::vector<OT>&) {
        ++calls;
        return std::shared_ptr<SensorCache>();
    };
    EXPECT_EQ(failure_of([&] { runner.selectSensorInfo({OT::Depth}); }),
              "Remote data fetch failed");
    EXPECT_EQ(calls, 1);
}

TEST(RemoteRunner, RefusesTypesBeforeOrAfterFetching) {
    SensorRig rig;
    RemoteDAGRunner runner(rig.sensor);
    rig.camera.next_data = [&](const std::vector<OT>& t) { return mapping(t); };

    // Neither remote nor in the table: refused before the camera is asked.
    for (OT t : {OT::MarkerUnorderNonFix, OT::CoarseDepth, OT::Flow, OT::Mesh3DNorm}) {
        EXPECT_THROW(runner.selectSensorInfo({t}), KeyError) << to_string(t);
    }
    EXPECT_TRUE(rig.camera.data_requests.empty());

    // Remote but above the request bound: fetched, then refused.
    EXPECT_EQ(failure_of([&] { runner.selectSensorInfo({OT::ImgMarkerEnhance}); }),
              "Bad OutputType: OutputType.ImgMarkerEnhance");
    EXPECT_EQ(failure_of([&] { runner.selectSensorInfo({OT::Raw}); }),
              "Bad OutputType: OutputType.Raw");
    EXPECT_EQ(rig.camera.data_requests.size(), 2u);

    // The dictionary request fetches nothing: only local types resolve.
    EXPECT_THROW(runner.selectSensorInfoDict({OT::Depth}), KeyError);
    EXPECT_TRUE(runner.selectSensorInfoDict({OT::Marker2DInit})->contains(OT::Marker2DInit));
    EXPECT_EQ(rig.camera.data_requests.size(), 2u);

    // A caller cannot hand in a cache.
    EXPECT_THROW(runner.selectSensorInfo({OT::Depth}, std::make_shared<SensorCache>()), TypeError);
}

TEST(RemoteRunner, FetchedLatticeMovesTheTrackerAndResetAsksTheServer) {
    SensorRig rig;
    RemoteDAGRunner runner(rig.sensor);
    cv::Mat lattice;
    rig.tracker.grid_init().convertTo(lattice, CV_32F);
    lattice += cv::Scalar(3.7, -2.2);
    rig.camera.next_data = [&](const std::vector<OT>& t) {
        auto m = mapping(t);
        m->set(OT::Marker2D, lattice);  // the camera's registered set may hold more than asked
        return m;
    };
    runner.selectSensorInfo({OT::Difference});
    // Truncated toward zero: x + 3.7 -> x + 3, y - 2.2 -> y - 3 (all positions are positive).
    const cv::Mat expected = rig.tracker.grid_init() + cv::Scalar(3, -3);
    EXPECT_EQ(cv::norm(rig.tracker.grid_curr(), expected, cv::NORM_INF), 0.0);

    runner.resetReferenceImage();
    EXPECT_EQ(rig.camera.reference_resets, 1);
    EXPECT_FALSE(runner.reference_image());
    EXPECT_EQ(rig.camera.frame_reads + rig.camera.raw_reads, 0);
}
