// Requests per second on the split runner: on the kit's sample models with the real marker tracker
// and force model (the pipeline's cost), and with nodes that do no work (the graph's own cost:
// checking, resolving and collecting). Frames come from a stand-in camera that rectifies a
// generated gel image through a real remap.
#include <benchmark/benchmark.h>

#include "graph_test_support.h"

using namespace tavex;
using namespace tavex::testing;

namespace {

void run_requests(benchmark::State& state, DAGBase& runner, OutputType type) {
    const std::vector<OutputType> types{type};
    for (auto _ : state) {
        auto values = runner.selectSensorInfo(types);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());  // items per second: requests per second
}

// Raw frames go through a real remap, as on a local camera.
SampleModelRig& sample_rig() {
    static SampleModelRig rig(kInferSize);
    static const bool rectifying =
        (rig.camera.rectifier = std::make_unique<Rectify>(5, 4, kRectifySize), true);
    (void)rectifying;
    return rig;
}

// The reference is taken unpressed; the requests see a press.
SplitDAGRunner& sample_runner() {
    static SplitDAGRunner runner(sample_rig().sensor);
    sample_rig().press = 40;
    return runner;
}

void BM_SplitRequest(benchmark::State& state, OutputType type) {
    run_requests(state, sample_runner(), type);
}

void BM_GraphOverhead(benchmark::State& state, OutputType type) {
    static PartsSensor sensor;
    static CountingSplit runner(sensor);
    runner.logging = false;
    run_requests(state, runner, type);
}

}  // namespace

BENCHMARK_CAPTURE(BM_SplitRequest, Rectify, OutputType::Rectify)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitRequest, Difference, OutputType::Difference)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitRequest, Depth, OutputType::Depth)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitRequest, Marker2D, OutputType::Marker2D)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitRequest, Force, OutputType::Force)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_GraphOverhead, Rectify, OutputType::Rectify);
BENCHMARK_CAPTURE(BM_GraphOverhead, Difference, OutputType::Difference);
BENCHMARK_CAPTURE(BM_GraphOverhead, Depth, OutputType::Depth);
BENCHMARK_CAPTURE(BM_GraphOverhead, Marker2D, OutputType::Marker2D);
BENCHMARK_CAPTURE(BM_GraphOverhead, Force, OutputType::Force);

BENCHMARK_MAIN();
