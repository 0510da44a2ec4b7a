// Per-call time of the ONNX engine on the kit's sample store, on the CPU with the session options
// the engine sets: the split graph's three networks at 240 x 144 and the all-in-one network at
// 160 x 96. Inputs are the float images the processing graph passes; the time includes the
// conversion to float16 tensors and back.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <sstream>

#include <opencv2/core.hpp>

#include "gel_images.h"
#include "tavexInfer/inference.h"
#include "utils/crypt/encryptDB.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace {

using tavex::OnnxInfer;
using tavex::testing::gel_image;
using tavex::testing::marker_map;

std::shared_ptr<OnnxInfer> engine(const std::string& size) {
    static auto store = std::make_shared<const tavex::EncryptDB>(
        tavex::EncryptDBOptions{.input_path = (tavex::gui_config_dir() / "halo.edb").string(),
                                .password = tavex::model_store_password()});
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    auto result = OnnxInfer::instance(store, size, false);
    std::cout.rdbuf(old);
    return result;
}

void BM_InferDiff_240x144(benchmark::State& state) {
    auto e = engine("240x144");
    const cv::Mat img = gel_image(240, 144);
    for (auto _ : state) benchmark::DoNotOptimize(e->inferDiff(img));
}
BENCHMARK(BM_InferDiff_240x144)->Unit(benchmark::kMillisecond);

void BM_InferDepth_240x144(benchmark::State& state) {
    auto e = engine("240x144");
    const cv::Mat diff(240, 144, CV_32FC3, cv::Scalar::all(0.45));
    for (auto _ : state) benchmark::DoNotOptimize(e->inferDepth(diff));
}
BENCHMARK(BM_InferDepth_240x144)->Unit(benchmark::kMillisecond);

void BM_InferMarker_240x144(benchmark::State& state) {
    auto e = engine("240x144");
    const cv::Mat ref = marker_map(gel_image(240, 144)), cur = marker_map(gel_image(240, 144, 2));
    for (auto _ : state) benchmark::DoNotOptimize(e->inferMarker(cur, ref));
}
BENCHMARK(BM_InferMarker_240x144)->Unit(benchmark::kMillisecond);

void BM_InferAllInOne_160x96(benchmark::State& state) {
    auto e = engine("160x96");
    const cv::Mat img = gel_image(160, 96, 1), ref = gel_image(160, 96);
    const cv::Mat ref_binary = marker_map(ref);
    for (auto _ : state) benchmark::DoNotOptimize(e->inferAllInOne(img, ref, ref_binary));
}
BENCHMARK(BM_InferAllInOne_160x96)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
