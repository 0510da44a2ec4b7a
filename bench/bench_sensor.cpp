// The kit's main job on the CPU: a replayed sensor (the synthetic sample recording, the sample
// models, the generated gel data) answering the demo's full request (Rectify, Difference, Depth,
// Marker2D, Marker3D, Force, ForceResultant), every request on a new frame of the recording.
//
// BM_SensorFullRequest is the loop users write: the results of a request are dropped before the
// next one. BM_SensorFullRequestKeepingResults holds the last results until the next request
// has answered (as a viewer showing them would), which keeps the heap warm whatever the request
// allocates. Both report frames per second and page faults per request (minor and major, counted
// over the timed loop only); the two should agree. Then the cost of each stage of the request,
// on the same frames, and of one recorder tick's file work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "syntheticGel.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/dataRecorder.h"

namespace {

namespace fs = std::filesystem;
using tavex::OutputType;

const fs::path& sample_recording() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "tavex_bench_sample.h5";
        tavex::samplegen::write_sample_recording(p);
        return p;
    }();
    return path;
}

std::shared_ptr<tavex::Sensor> replayed_sensor() {
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    auto sensor = tavex::Sensor::create(
        {.cam_id = std::nullopt, .use_gpu = false, .video_path = sample_recording().string()});
    std::cout.rdbuf(old);
    return sensor;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

const std::vector<OutputType> kFullRequest{OutputType::Rectify,       OutputType::Difference,
                                           OutputType::Depth,         OutputType::Marker2D,
                                           OutputType::Marker3D,      OutputType::Force,
                                           OutputType::ForceResultant};

// Runs `request` once per iteration on a fresh replay (after a few untimed requests), dropping
// or keeping the results, and reports the rate and the page faults per request.
void run_requests(benchmark::State& state, const std::vector<OutputType>& request,
                  bool keep_results) {
    auto sensor = replayed_sensor();
    std::vector<tavex::SensorValue> kept;
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(sensor->selectSensorInfo(request));
    const long faults_before = page_faults();
    for (auto _ : state) {
        if (keep_results) {
            kept = sensor->selectSensorInfo(request);
        } else {
            benchmark::DoNotOptimize(sensor->selectSensorInfo(request));
        }
    }
    const double requests = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["faults_per_request"] =
        static_cast<double>(page_faults() - faults_before) / requests;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_SensorFullRequest(benchmark::State& state) { run_requests(state, kFullRequest, false); }
BENCHMARK(BM_SensorFullRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorFullRequestKeepingResults(benchmark::State& state) {
    run_requests(state, kFullRequest, true);
}
BENCHMARK(BM_SensorFullRequestKeepingResults)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorRectifyOnly(benchmark::State& state) {
    run_requests(state, {OutputType::Rectify}, false);
}
BENCHMARK(BM_SensorRectifyOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a recorder tick adds to the request: one scrambled JPEG element and one time stamp.
void BM_RecordingFileAppend(benchmark::State& state) {
    const fs::path path = fs::temp_directory_path() / "tavex_bench_recording.h5";
    tavex::samplegen::PressScene scene;
    const cv::Mat frame =
        tavex::samplegen::render_gel_frame(tavex::samplegen::press_at(scene, 40), scene, 40);
    tavex::RecordingFile file(path, {.rectify_data = true});
    double t = 0;
    for (auto _ : state) {
        file.append_rectify(frame);
        file.append_timestamp(t += 1.0 / 30);
    }
    file.close();
    fs::remove(path);
}
BENCHMARK(BM_RecordingFileAppend)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
