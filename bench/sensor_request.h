// The sensor's request of the benchmarks: Rectify, Difference, Depth, Marker2D and Force on the
// kit's sample networks, as a user's loop asks it: every request on a new frame (a ring of
// distinct pressed gel frames after an unpressed reference), its results dropped.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "graph_test_support.h"

namespace tavex::testing {

inline const std::vector<OutputType> kSensorRequest{OutputType::Rectify, OutputType::Difference,
                                                    OutputType::Depth, OutputType::Marker2D,
                                                    OutputType::Force};

struct SensorRequestRig {
    static constexpr int kRing = 8;
    SampleModelRig rig{kInferSize};
    std::vector<cv::Mat> frames;
    std::size_t next = 0;
    std::unique_ptr<SplitDAGRunner> runner;

    // On `engine` where given, else on the ONNX engine of the sample store.
    explicit SensorRequestRig(InferBase* engine = nullptr) {
        if (engine != nullptr) rig.sensor.engine = engine;
        rig.camera.rectifier = std::make_unique<Rectify>(5, 4, kRectifySize);
        runner = std::make_unique<SplitDAGRunner>(rig.sensor);
        for (int i = 0; i < kRing; ++i) frames.push_back(gel_frame(20 + 4 * i));
        rig.camera.next_frame = [this] { return std::optional<cv::Mat>(frames[next++ % kRing]); };
    }

    void request() { benchmark::DoNotOptimize(runner->selectSensorInfo(kSensorRequest)); }
};

}  // namespace tavex::testing
