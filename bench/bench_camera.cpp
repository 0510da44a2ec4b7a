// Camera acquisition speed: a local camera fed by a looping 640 x 480 video file in place of a
// device (how close the fetch loop keeps to its 16 ms pass, what a reader's call costs), and the
// virtual camera replaying a recording and a video.
//
// Counters: fps = fetch passes per second; pass_ms = mean pass length; overhead_ms = how much
// longer than 16 ms a pass takes (the kit's own cost plus the sleep's slack, which
// BM_SleepBaseline measures alone).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../tests/sensor/camera_fixtures.h"
#include "halo/realCamera.h"
#include "halo/virtualCamera.h"

namespace {

namespace fs = std::filesystem;
using namespace tavex;
using namespace tavex::testing;
using Clock = std::chrono::steady_clock;

// A gel-like picture: a smooth background with a lattice of dark markers, shifting per frame.
cv::Mat scene(int i, cv::Size size) {
    cv::Mat img(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            img.at<cv::Vec3b>(y, x) = {static_cast<uchar>(120 + x / 8),
                                       static_cast<uchar>(90 + y / 6),
                                       static_cast<uchar>(160 + (x + y) / 16)};
        }
    }
    for (int y = 20; y < size.height; y += 36) {
        for (int x = 20; x < size.width; x += 43) {
            cv::circle(img, cv::Point(x + i % 7, y + i % 5), 5, cv::Scalar(30, 30, 30), -1);
        }
    }
    return img;
}

class Media {
public:
    static const Media& get() {
        static Media media;
        return media;
    }
    ~Media() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path video, recording;

private:
    Media() {
        camera_test_package();
        std::string dir = (fs::temp_directory_path() / "tavex-bench-camera-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a temporary folder");
        dir_ = dir;
        std::vector<cv::Mat> raw, rectified;
        for (int i = 0; i < 30; ++i) {
            raw.push_back(scene(i, {640, 480}));
            rectified.push_back(scene(i, {400, 700}));
        }
        video = dir_ / "raw.avi";
        write_video(video, raw);
        recording = dir_ / "rec.h5";
        write_recording(recording, rectified);
    }
    fs::path dir_;
};

// Counts the reads of the file back end, i.e. the fetch passes.
std::atomic<long> g_reads{0};

class CountingFileBackend : public FileBackend {
public:
    using FileBackend::FileBackend;
    FrameResult _read() override {
        g_reads++;
        return FileBackend::_read();
    }
};

// A local camera whose device is the looping video file.
struct FileCamera {
    const Media& media = Media::get();  // first: it also sets up the sensor types
    BackendOverride device{CameraSource::CV2_V4L2,
                           [](int id, cv::Size size, const SensorType& type) {
                               return CameraBackend::open<CountingFileBackend>(
                                   id, size, type, Media::get().video.string());
                           }};
    std::shared_ptr<HaloCamera> cam = std::make_shared<HaloCamera>(0);
};

void BM_LocalCameraFetchLoop(benchmark::State& state) {
    auto file_camera = std::make_unique<FileCamera>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long passes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long before = g_reads;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        passes += g_reads - before;
    }
    file_camera.reset();
    const double pass_ms = 1000.0 * seconds / static_cast<double>(passes);
    state.counters["fps"] = passes / seconds;
    state.counters["pass_ms"] = pass_ms;
    state.counters["overhead_ms"] = pass_ms - 16.0;
}
BENCHMARK(BM_LocalCameraFetchLoop)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The platform's own share of the pass: how far a bare 16 ms sleep overshoots on this machine
// (overslept_ms). The fetch loop's overhead_ms minus this is what the kit itself adds.
void BM_SleepBaseline(benchmark::State& state) {
    double overslept = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        accurate_sleep(0.016);
        overslept += std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - 16.0;
    }
    state.counters["overslept_ms"] = overslept / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SleepBaseline)->Iterations(250)->Unit(benchmark::kMillisecond)->UseRealTime();

// One reader call made after the 10 ms pacing has run out: the cost of handing out the newest
// frame (raw), and of rectifying it into the 400 x 700 image.
template <bool Rectified>
void BM_LocalCameraRead(benchmark::State& state) {
    FileCamera file_camera;
    HaloCamera& cam = *file_camera.cam;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(10500));
        state.ResumeTiming();
        auto result = Rectified ? cam.get_frame() : cam.get_raw_frame();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_LocalCameraRead<false>)
    ->Name("BM_LocalCameraRawRead")
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalCameraRead<true>)
    ->Name("BM_LocalCameraRectifiedRead")
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

void BM_VirtualCameraReplay(benchmark::State& state, bool recording) {
    const Media& media = Media::get();
    VirtualCamera cam((recording ? media.recording : media.video).string());
    for (auto _ : state) {
        auto result = cam.get_raw_frame();
        if (!result.first) state.SkipWithError("no frame");
        benchmark::DoNotOptimize(result);
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_VirtualCameraReplay, recording, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VirtualCameraReplay, video, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
