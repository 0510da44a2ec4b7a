// Per-call time of the ONNX engine on the kit's sample store, on the CPU with the session options
// the engine sets: the split graph's three networks at 240 x 144 and the all-in-one network at
// 160 x 96. Inputs are the float images the processing graph passes; the time includes the
// conversion to float16 tensors and back.
//
// BM_Request/<threads>: the sensor's full request loop (sensor_request.h) on the CPUs this process
// may run on (run it under `taskset -c 0,1` for two), with the sessions' thread settings of each
// row: the kit's choice, ONNX Runtime's defaults (one pinned thread per physical core, spinning),
// and fixed counts with and without spinning. Counters: CPUs the process may use, requests per
// second, processor time per request (all threads of the process) and the cores kept busy on
// average (processor time over wall time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "gel_images.h"
#include "sensor_request.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/onnxSession.h"
#include "utils/crypt/encryptDB.h"
#include "utils/paths.h"
#include "utils/plat.h"
#include "utils/settings.h"

namespace {

using tavex::OnnxInfer;
using tavex::testing::gel_image;
using tavex::testing::marker_map;

std::shared_ptr<const tavex::EncryptDB> sample_store() {
    static auto store = std::make_shared<const tavex::EncryptDB>(
        tavex::EncryptDBOptions{.input_path = (tavex::gui_config_dir() / "halo.edb").string(),
                                .password = tavex::model_store_password()});
    return store;
}

// The engine of `store` (engines are kept per store object: a new one makes new sessions).
std::shared_ptr<OnnxInfer> engine(const std::string& size,
                                  std::shared_ptr<const tavex::EncryptDB> store = sample_store()) {
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    auto result = OnnxInfer::instance(std::move(store), size, false);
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

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The sessions' thread settings of a row: none is the kit's own choice.
void BM_Request(benchmark::State& state, std::optional<tavex::infer::SessionThreading> threading) {
    tavex::infer::set_session_threading_for_benchmark(threading);
    auto onnx = engine("240x144", std::make_shared<tavex::EncryptDB>(*sample_store()));
    tavex::infer::set_session_threading_for_benchmark(std::nullopt);
    tavex::testing::SensorRequestRig rig(onnx.get());
    for (int i = 0; i < 5; ++i) rig.request();
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) rig.request();
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const auto requests = static_cast<double>(state.iterations());
    state.counters["cpus"] = tavex::usable_processors();
    state.counters["requests_per_s"] = requests / wall;
    state.counters["cpu_ms_per_request"] = 1e3 * cpu / requests;
    state.counters["busy_cores"] = cpu / wall;
}

void register_request_rows() {
    using tavex::infer::SessionThreading;
    const std::pair<const char*, std::optional<SessionThreading>> rows[] = {
        {"kit", std::nullopt},
        {"onnxruntime_defaults", SessionThreading{.threads = 0, .spinning = true}},
        {"one_thread", SessionThreading{.threads = 1, .spinning = false}},
        {"2_threads", SessionThreading{.threads = 2, .spinning = false}},
        {"2_threads_spinning", SessionThreading{.threads = 2, .spinning = true}},
        {"4_threads", SessionThreading{.threads = 4, .spinning = false}},
        // ONNX Runtime's defaults on a machine where it finds eight cores, but not pinned.
        {"8_threads_spinning", SessionThreading{.threads = 8, .spinning = true}},
    };
    for (const auto& [name, threading] : rows) {
        benchmark::RegisterBenchmark((std::string("BM_Request/") + name).c_str(), BM_Request,
                                     threading)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(3.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_request_rows();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
