// Hand-over and per-frame costs of the general utilities: the frame ring between a camera thread
// and its readers, the interpolation the force model runs each frame, and colouring a depth map.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>

#include "utils/functions.h"
#include "utils/media/colormap.h"

namespace {

void BM_CircularBufferPutGet(benchmark::State& state) {
    tavex::CircularBuffer<cv::Mat> ring(5);
    std::vector<cv::Mat> frames(8, cv::Mat(700, 400, CV_8UC3, cv::Scalar::all(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        ring.put(frames[i++ % frames.size()]);
        auto newest = ring.get();
        benchmark::DoNotOptimize(newest);
    }
}
BENCHMARK(BM_CircularBufferPutGet);

// A 35 x 20 lattice of markers carried to a 40 x 40 grid of mesh nodes, three values per node.
void BM_GridInterpolatorInterp(benchmark::State& state) {
    std::vector<float> gx(20), gy(35);
    for (int i = 0; i < 20; ++i) gx[i] = 10.0f * i;
    for (int i = 0; i < 35; ++i) gy[i] = 10.0f * i;
    cv::Mat targets(40, 40, CV_32FC2);
    cv::randu(targets, 0, 190);
    tavex::GridInterpolator interp(gx, gy, targets);
    cv::Mat values(35, 20, CV_32FC3);
    cv::randu(values, -1, 1);
    for (auto _ : state) {
        cv::Mat out = interp.interp(values);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_GridInterpolatorInterp);

void BM_ColourMapDepth(benchmark::State& state) {
    cv::Mat depth(240, 144, CV_32F);
    cv::randu(depth, 0, 1);
    for (auto _ : state) {
        cv::Mat colours = tavex::cm::jet(depth);
        benchmark::DoNotOptimize(colours.data);
    }
}
BENCHMARK(BM_ColourMapDepth);

}  // namespace

BENCHMARK_MAIN();
