// The graph runner core and its tables, driven by counting nodes: run orders, one run per node and
// request, the request bound, time stamps, seeded caches and the request marker, and requests
// from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_support.h"
#include "graph_test_support.h"
#include "tavexInterface/DAGRunner.h"
#include "utils/errors.h"

using namespace tavex;
using namespace tavex::testing;
using OT = OutputType;

namespace {

int frame_of_value(const SensorValue& v) { return static_cast<int>(value_mat(v).at<double>(0)); }

}  // namespace

TEST(GraphRunOrder, NodesRunDepthFirstInTableOrder) {
    PartsSensor sensor;
    CountingSplit split(sensor);
    CountingAllInOne aio(sensor);
    const Log depth{"_cal_rectify",        "_cal_diff",      "_cal_fine_depth",
                    "_cal_marker_enhance", "_cal_marker_2d", "_cal_depth"};
    Log force = depth;
    force.push_back("_cal_force_approx");
    Log resultant = force;
    resultant.push_back("_cal_force_resultant");

    EXPECT_EQ(split.run({OT::Depth}), depth);
    EXPECT_EQ(split.run({OT::Force}), force);
    EXPECT_EQ(split.run({OT::ForceResultant}), resultant);
    EXPECT_EQ(split.run({OT::Marker2D}),
              (Log{"_cal_rectify", "_cal_diff", "_cal_marker_enhance", "_cal_marker_2d"}));
    EXPECT_EQ(
        split.run({OT::MarkerUnorderNonFix}),
        (Log{"_cal_rectify", "_cal_diff", "_cal_marker_enhance", "_cal_nonfix_marker_unorder"}));
    EXPECT_EQ(aio.run({OT::Depth}), (Log{"_cal_rectify", "_cal_infer"}));
    EXPECT_EQ(aio.run({OT::Force}),
              (Log{"_cal_rectify", "_cal_infer", "_cal_marker_allinone", "_cal_force_approx"}));
    EXPECT_EQ(aio.run({OT::MarkerUnorder}),
              (Log{"_cal_rectify", "_cal_infer", "_cal_marker_unorder"}));

    // Rest positions and time stamps read no frame.
    for (auto [type, node] : {std::pair{OT::Marker2DInit, "_get_marker_2d_init"},
                              std::pair{OT::Marker3DInit, "_get_marker_3d_init"},
                              std::pair{OT::Mesh3DInit, "_get_mesh_3d_init"},
                              std::pair{OT::TimeStamp, "_get_timestamp"}}) {
        EXPECT_EQ(split.run({type}), Log{node}) << to_string(type);
        EXPECT_EQ(aio.run({type}), Log{node}) << to_string(type);
    }
}

TEST(GraphRunOrder, EachNodeRunsOncePerRequest) {
    PartsSensor sensor;
    CountingSplit split(sensor);
    CountingAllInOne aio(sensor);
    auto count = [](const Log& log, std::string_view name) {
        return std::count(log.begin(), log.end(), name);
    };
    struct Case {
        DAGBase* runner;
        std::vector<OT> types;
        const char* shared_node;
    };
    const Case cases[] = {
        {&split, {OT::Depth, OT::Marker2D}, "_cal_marker_2d"},
        {&split, {OT::Force, OT::ForceNorm}, "_cal_force_approx"},
        {&split, {OT::ForceResultant, OT::Force}, "_cal_force_approx"},
        {&split, {OT::Mesh3D, OT::Mesh3DFlow}, "_cal_mesh_flow"},
        {&split, {OT::Marker3D, OT::Marker3DFlow, OT::Force, OT::Mesh3D}, "_cal_rectify"},
        {&split, {OT::Depth, OT::Depth}, "_cal_depth"},
        {&aio, {OT::Difference, OT::Depth, OT::FineDepth}, "_cal_infer"},
        {&aio, {OT::Marker2D, OT::Marker2DFlip, OT::Force}, "_cal_marker_allinone"},
    };
    for (const auto& c : cases) {
        Log log = c.runner == &split ? split.run(c.types) : aio.run(c.types);
        EXPECT_EQ(count(log, c.shared_node), 1) << c.shared_node;
        // No node ran twice in the request.
        for (const auto& name : log) EXPECT_EQ(count(log, name), 1) << name;
    }
}

TEST(GraphRequest, ResultsFollowRequestOrderFromOneFrame) {
    PartsSensor sensor;
    CountingSplit split(sensor);

    EXPECT_TRUE(split.selectSensorInfo({}).empty());

    const auto one = split.selectSensorInfo({OT::Rectify});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(frame_of_value(one[0]), 1);

    const auto several = split.selectSensorInfo({OT::Marker2D, OT::Depth, OT::Rectify, OT::Depth});
    ASSERT_EQ(several.size(), 4u);
    for (const auto& v : several) EXPECT_EQ(frame_of_value(v), 2);  // one frame per request
    // The same depth twice, computed once.
    EXPECT_EQ(value_mat(several[1]).data, value_mat(several[3]).data);

    // Nothing survives between requests.
    EXPECT_EQ(frame_of_value(split.selectSensorInfo({OT::Difference})[0]), 3);
}

TEST(GraphRequest, BadTypeIsReportedAfterEarlierTypesWereComputed) {
    EnvGuard env("TAVEX_OTVALUE", std::nullopt);
    PartsSensor sensor;
    CountingSplit split(sensor);
    EXPECT_EQ(split._otvalue(), 100);

    auto failure = [&](const std::vector<OT>& types, std::shared_ptr<SensorCache> cache = {}) {
        split.log.clear();
        try {
            split.selectSensorInfo(types, cache);
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Raw (1000) is above the default bound; a value that is no member is written as a number.
    EXPECT_EQ(failure({OT::Raw}), "Bad OutputType: OutputType.Raw");
    EXPECT_TRUE(split.log.empty());
    EXPECT_EQ(failure({static_cast<OT>(42)}), "Bad OutputType: 42");

    auto cache = std::make_shared<SensorCache>();
    EXPECT_EQ(failure({OT::Depth, OT::ImgFloat, OT::Force}, cache),
              "Bad OutputType: OutputType.ImgFloat");
    EXPECT_EQ(split.log.back(), "_cal_depth");  // a frame was consumed, the depth computed
    EXPECT_TRUE(cache->contains(OT::Depth));
    EXPECT_FALSE(cache->contains(OT::Force));  // nothing after the bad type
}

TEST(GraphRequest, RequestBoundComesFromTheEnvironment) {
    PartsSensor sensor;
    struct Case {
        const char* text;
        int64_t bound;
    } cases[] = {{"2000", 2000},
                 {" +150\t", 150},
                 {"-5", -5},
                 {"0", 0},
                 {"99999999999999999999999", INT64_MAX}};
    for (const auto& c : cases) {
        EnvGuard env("TAVEX_OTVALUE", c.text);
        EXPECT_EQ(CountingSplit(sensor)._otvalue(), c.bound) << c.text;
    }
    for (const char* bad : {"", "  ", "1.5", "0x10", "12a", "+", "1 2"}) {
        EnvGuard env("TAVEX_OTVALUE", bad);
        EXPECT_THROW(CountingSplit{sensor}, ValueError) << "'" << bad << "'";
    }
    {
        EnvGuard env("TAVEX_OTVALUE", "2000");
        CountingSplit split(sensor);
        const auto both = split.selectSensorInfo({OT::Raw, OT::Rectify});
        EXPECT_EQ(split.log, Log{"_cal_rectify"});  // one frame read serves both
        EXPECT_EQ(frame_of_value(both[0]), frame_of_value(both[1]));
    }
    {
        EnvGuard env("TAVEX_OTVALUE", "0");
        CountingSplit split(sensor);
        EXPECT_THROW(split.selectSensorInfo({OT::Rectify}), RuntimeError);
        EXPECT_THROW(split.selectSensorInfo({OT::TimeStamp}), RuntimeError);
    }
    // The bound is read when the runner is built.
    EnvGuard env("TAVEX_OTVALUE", "5");
    CountingSplit split(sensor);
    setenv("TAVEX_OTVALUE", "1000", 1);
    EXPECT_THROW(split.selectSensorInfo({OT::Force}), RuntimeError);
}

TEST(GraphRequest, TimeStampsAreReadAfterEverythingElse) {
    PartsSensor sensor;
    CountingSplit split(sensor);

    const double before = wall_clock();
    const auto alone = split.selectSensorInfo({OT::TimeStamp});
    EXPECT_EQ(split.frame, 0);  // no frame read
    EXPECT_GE(value_number(alone[0]), before);
    EXPECT_LE(value_number(alone[0]), wall_clock());

    // Requested first, still read after the depth was computed; two requests read two times.
    const auto r = split.selectSensorInfo({OT::TimeStamp, OT::Depth, OT::TimeStamp});
    EXPECT_GE(value_number(r[0]), split.last_node_time);
    EXPECT_GE(value_number(r[2]), value_number(r[0]));

    // The dictionary request keeps the placeholder.
    const auto dict = split.selectSensorInfoDict({OT::TimeStamp});
    EXPECT_EQ(std::get<OT>(dict->at(OT::TimeStamp)), OT::TimeStamp);
}

TEST(GraphRequest, SeededCachesAreUsedInPlace) {
    EnvGuard env("TAVEX_OTVALUE", "102");
    PartsSensor sensor;
    CountingSplit split(sensor);

    const cv::Mat image(3, 3, CV_8UC3, cv::Scalar::all(7));
    auto cache = std::make_shared<SensorCache>();
    cache->set(OT::Rectify, image);
    const auto r = split.selectSensorInfo({OT::Rectify, OT::Difference}, cache);
    EXPECT_EQ(value_mat(r[0]).data, image.data);  // the seeded image itself
    EXPECT_EQ(split.log, Log{"_cal_diff"});       // the camera was not read
    EXPECT_TRUE(cache->contains(OT::Difference));
    EXPECT_TRUE(cache->marked());  // a used cache stays marked

    // The dictionary request answers the caller's own cache, unmarked.
    auto mine = std::make_shared<SensorCache>();
    const auto dict = split.selectSensorInfoDict({OT::Mesh3D}, mine);
    EXPECT_EQ(dict, mine);
    EXPECT_FALSE(mine->marked());
    std::vector<OT> keys;
    for (const auto& [type, value] : mine->entries()) keys.push_back(type);
    EXPECT_EQ(keys.front(), OT::Rectify);
    EXPECT_EQ(keys.back(), OT::Mesh3D);
    EXPECT_TRUE(mine->contains(OT::Mesh3DNorm));

    // Outputs without an entry resolve only when a node stored them earlier in the request.
    EXPECT_THROW(split.selectSensorInfo({OT::Mesh3DNorm}), KeyError);
    EXPECT_NO_THROW(split.selectSensorInfo({OT::Mesh3D, OT::Mesh3DNorm}));

    // Resolution outside a request is refused.
    SensorCache unmarked;
    try {
        split._getOutputType(OT::Depth, unmarked);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Private function cannot be called");
    }
}

TEST(GraphRequest, TablesLackSomeTypes) {
    EnvGuard env("TAVEX_OTVALUE", "200");
    PartsSensor sensor;
    CountingSplit split(sensor);
    CountingAllInOne aio(sensor);
    EXPECT_EQ(SplitDAGRunner::table().size(), 23u);
    EXPECT_EQ(AllInOneDAGRunner::table().size(), 19u);

    for (OT t : {OT::ImgFloat, OT::ImgMarkerFree, OT::ImgObjEnhance, OT::Mesh3DNorm}) {
        EXPECT_THROW(split.selectSensorInfo({t}), KeyError) << to_string(t);
    }
    for (OT t : {OT::MarkerUnorderNonFix, OT::CoarseDepth, OT::Flow, OT::ImgMarkerEnhance,
                 OT::ImgMarkerFree}) {
        EXPECT_THROW(aio.selectSensorInfo({t}), KeyError) << to_string(t);
    }
    // Stored as a side output of the node that made the difference image.
    const auto r = aio.selectSensorInfo({OT::Difference, OT::ImgMarkerFree});
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(split.selectSensorInfo({OT::CoarseDepth, OT::Flow, OT::ImgMarkerEnhance}).size(), 3u);
}

TEST(GraphRequest, RequestsFromSeveralThreadsDoNotOverlap) {
    // A node that notices when another request is inside the runner at the same time.
    class Guarded : public CountingSplit {
    public:
        using CountingSplit::CountingSplit;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        void _cal_rectify(SensorCache& c) override {
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            CountingSplit::_cal_rectify(c);
            inside.fetch_sub(1);
        }
        void _cal_diff(SensorCache& c) override {
            if (inside.fetch_add(1) != 0) ++overlaps;
            CountingSplit::_cal_diff(c);
            inside.fetch_sub(1);
        }
    };
    PartsSensor sensor;
    Guarded runner(sensor);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto r = runner.selectSensorInfo({OT::Difference, OT::Rectify});
                // Both values of one request come from one frame.
                if (frame_of_value(r[0]) != frame_of_value(r[1])) ++runner.overlaps;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runner.overlaps.load(), 0);
    EXPECT_EQ(runner.frame, 800);
}
