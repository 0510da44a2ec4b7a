// A remote sensor against a local one, over loopback: the test sensor server replays the synthetic
// sample recording in its own process (computing the base outputs at the given rate), and a
// remote sensor opened with Sensor::create answers the demo's full request; a local sensor on the
// same recording answers the same request in this process. Every remote request consumes a new
// map (the remote runner refuses one that served a request), so each figure is one new frame.
// Reports frames per second; the difference of the two times per request is what the remote path
// adds. Run it in a loopback-only network namespace: it sets CYCLONEDDS_URI to the loopback file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "../ambra/capture.h"
#include "child_process.h"
#include "tavexInterface/TavexSensor.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace {

namespace fs = std::filesystem;
using tavex::OutputType;

const std::vector<OutputType> kFullRequest{
    OutputType::Rectify,  OutputType::Difference, OutputType::Depth,         OutputType::Marker2D,
    OutputType::Marker3D, OutputType::Force,      OutputType::ForceResultant};

// The build's sample recording, which the server replays by default.
fs::path sample_recording() { return tavex::package_dir() / "samples" / "sample_recording.h5"; }

class Quiet {
public:
    Quiet() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~Quiet() { std::cout.rdbuf(old_); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

void count_frames(benchmark::State& state) {
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LocalFullRequest(benchmark::State& state) {
    std::shared_ptr<tavex::Sensor> sensor;
    {
        Quiet quiet;
        sensor = tavex::Sensor::create(
            {.cam_id = std::nullopt, .use_gpu = false, .video_path = sample_recording().string()});
    }
    for (auto _ : state) benchmark::DoNotOptimize(sensor->selectSensorInfo(kFullRequest));
    count_frames(state);
}
BENCHMARK(BM_LocalFullRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// `rate`: the server's publishing rate (maps per second; it publishes slower when a map takes
// longer to compute).
void BM_RemoteFullRequest(benchmark::State& state) {
    const std::string serial = unique_name("bench_sensor");
    const std::string ip = unique_name("bench_ip");
    tavex::testing::ChildProcess server(
        TAVEX_SENSOR_SERVER,
        {"--serial", serial, "--ip", ip, "--recording", sample_recording().string(), "--rate",
         std::to_string(state.range(0))});
    if (!server.wait_for("READY")) {
        state.SkipWithError("the test sensor server did not start");
        return;
    }
    // Any error ends this run only, so that the server is always stopped.
    try {
        std::shared_ptr<tavex::Sensor> sensor;
        {
            Quiet quiet;
            sensor = tavex::Sensor::create({.cam_id = serial,
                                            .use_gpu = false,
                                            .rectify_size = std::array<int, 2>{400, 700},
                                            .ip_address = ip});
            sensor->selectSensorInfo(kFullRequest);  // registers the types with the server
        }
        // A request that found no fresh map within the runner's tries (a server slowed by a
        // loaded machine) is counted and the loop goes on, as a user's loop would.
        int64_t stalls = 0;
        for (auto _ : state) {
            try {
                benchmark::DoNotOptimize(sensor->selectSensorInfo(kFullRequest));
            } catch (const tavex::RuntimeError&) {
                ++stalls;
            }
        }
        state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() - stalls),
                                                   benchmark::Counter::kIsRate);
        state.counters["stalls"] = static_cast<double>(stalls);
        sensor->release();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    server.stop(SIGTERM);
}
BENCHMARK(BM_RemoteFullRequest)->Arg(30)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("CYCLONEDDS_URI", TAVEX_LOOPBACK_CONFIG, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
