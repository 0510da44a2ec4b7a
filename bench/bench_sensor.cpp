// The kit's main job on the CPU: a replayed sensor (the synthetic sample recording, the sample
// models, the generated gel data) answering the demo's full request (Rectify, Difference, Depth,
// Marker2D, Marker3D, Force, ForceResultant), every request on a new frame of the recording.
//
// BM_SensorFullRequest is the loop users write: the results of a request are dropped before the
// next one. BM_SensorFullRequestKeepingResults holds the last results until the next request
// has answered (as a viewer showing them would), which keeps the heap warm whatever the request
// allocates. Both report frames per second and page faults per request (minor and major, counted
// over the timed loop only); the two should agree. Then the cost of each stage (node of the
// processing graph) of the request on one frame of the recording, and of one recorder tick's file
// work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "halo/virtualCamera.h"
#include "syntheticGel.h"
#include "tavexInfer/inference.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/dataProcessor.h"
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

const std::vector<OutputType> kFullRequest{
    OutputType::Rectify,  OutputType::Difference, OutputType::Depth,         OutputType::Marker2D,
    OutputType::Marker3D, OutputType::Force,      OutputType::ForceResultant};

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

// ---- the stages of one request, on a mid-press frame ----

using tavex::DAGBase;
using tavex::SensorCache;
using OT = OutputType;

// The request cache of the full request on a frame of the slide, every intermediate entry kept.
std::shared_ptr<SensorCache> resolved_frame(tavex::Sensor& sensor) {
    auto* camera = dynamic_cast<tavex::VirtualCamera*>(sensor._real_camera());
    while (camera->count() != 45) camera->get_frame();
    return sensor._dag_runner()->selectSensorInfoDict(kFullRequest);
}

// Runs one node of the graph per iteration on a copy of the resolved cache without the entries
// the node writes. With `fresh_depth` the Depth entry is a new array in every iteration, so that
// the force model's depth (made once per request) is made each time.
void run_node(benchmark::State& state, void (DAGBase::*node)(SensorCache&), std::vector<OT> written,
              bool fresh_depth = false) {
    auto sensor = replayed_sensor();
    DAGBase& runner = *sensor->_dag_runner();
    const auto resolved = resolved_frame(*sensor);
    for (auto _ : state) {
        SensorCache cache = *resolved;
        for (const OT t : written) cache.erase(t);
        if (fresh_depth) {
            state.PauseTiming();
            cache.set(OT::Depth, tavex::value_mat(resolved->at(OT::Depth)).clone());
            state.ResumeTiming();
        }
        cache.mark();
        (runner.*node)(cache);
    }
}

// Decoding the recording's frame (a replay's rectification returns the frame as it is).
void BM_Stage_Frame(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_rectify, {OT::Rectify, OT::Raw});
}
BENCHMARK(BM_Stage_Frame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The difference node whole, then its two biggest parts on their own.
void BM_Stage_Difference(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_diff,
             {OT::ImgFloat, OT::ImgMarkerFree, OT::ImgObjEnhance, OT::Difference});
}
BENCHMARK(BM_Stage_Difference)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Stage_Difference_InferInput(benchmark::State& state) {
    auto sensor = replayed_sensor();
    const cv::Mat frame = tavex::value_mat(resolved_frame(*sensor)->at(OT::Rectify));
    for (auto _ : state) benchmark::DoNotOptimize(tavex::convertUint8ToInfer(frame, {144, 240}));
}
BENCHMARK(BM_Stage_Difference_InferInput)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Stage_Difference_MarkerFreeNetwork(benchmark::State& state) {
    auto sensor = replayed_sensor();
    const cv::Mat img = tavex::value_mat(resolved_frame(*sensor)->at(OT::ImgFloat));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavex::convertMarkerFree(*sensor->_infer_engine(), img));
    }
}
BENCHMARK(BM_Stage_Difference_MarkerFreeNetwork)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Stage_MarkerImage(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_marker_enhance, {OT::ImgMarkerEnhance});
}
BENCHMARK(BM_Stage_MarkerImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The depth network and the resize of its map to the rectified size.
void BM_Stage_FineDepth(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_fine_depth, {OT::FineDepth});
}
BENCHMARK(BM_Stage_FineDepth)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The flow network, the tracker, the coarse depth's resize and the lattice.
void BM_Stage_Markers(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_marker_2d,
             {OT::CoarseDepth, OT::Flow, OT::Marker2D, OT::Marker2DFlip});
}
BENCHMARK(BM_Stage_Markers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Stage_DepthBlend(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_depth, {OT::Depth});
}
BENCHMARK(BM_Stage_DepthBlend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The 3-D markers, including the force model's depth (made here, the first to need it).
void BM_Stage_Markers3D(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_marker_3d, {OT::Marker3D, OT::Marker3DFlow}, true);
}
BENCHMARK(BM_Stage_Markers3D)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The force field, its depth made already in the same request.
void BM_Stage_Force(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_force_approx, {OT::Force, OT::ForceNorm});
}
BENCHMARK(BM_Stage_Force)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Stage_ForceResultant(benchmark::State& state) {
    run_node(state, &DAGBase::_cal_force_resultant, {OT::ForceResultant});
}
BENCHMARK(BM_Stage_ForceResultant)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
