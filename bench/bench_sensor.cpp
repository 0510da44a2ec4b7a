// The kit's main job on the CPU: a replayed sensor (the synthetic sample recording, the sample
// models, the generated gel data) answering the demo's full request (Rectify, Difference, Depth,
// Marker2D, Marker3D, Force, ForceResultant) once per frame. Reports frames per second and the
// process's peak resident memory, and the cost of one recorder tick's file work.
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

void BM_SensorFullRequest(benchmark::State& state) {
    auto sensor = replayed_sensor();
    const std::vector<OutputType> request{OutputType::Rectify,       OutputType::Difference,
                                          OutputType::Depth,         OutputType::Marker2D,
                                          OutputType::Marker3D,      OutputType::Force,
                                          OutputType::ForceResultant};
    for (auto _ : state) benchmark::DoNotOptimize(sensor->selectSensorInfo(request));
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SensorFullRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorRectifyOnly(benchmark::State& state) {
    auto sensor = replayed_sensor();
    for (auto _ : state) benchmark::DoNotOptimize(sensor->selectSensorInfo(OutputType::Rectify));
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
