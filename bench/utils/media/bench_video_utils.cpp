// Decoding speed of the video reader: plain sequential reading, and seeks within a clip written by
// the kit's own variable-rate writer (one key frame per 250 frames, so seeks decode from the start
// of their group).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/media/video_utils.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 150;

class Clip {
public:
    static const fs::path& path() {
        static Clip clip;
        return clip.path_;
    }
    ~Clip() {
        std::error_code ec;
        fs::remove_all(path_.parent_path(), ec);
    }

private:
    Clip() {
        std::string dir = (fs::temp_directory_path() / "tavex-bench-video-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = fs::path(dir) / "clip.mp4";
        // A moving texture, so the encoder and decoder have real work to do.
        cv::Mat pattern(480, 640, CV_8UC3);
        cv::randu(pattern, cv::Scalar::all(0), cv::Scalar::all(255));
        cv::GaussianBlur(pattern, pattern, cv::Size(9, 9), 3);
        tavex::VirableRateVideoWriter writer(path_, {.img_shape = {640, 480}});
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat frame;
            cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2 * i, 0, 1, i);
            cv::warpAffine(pattern, frame, shift, pattern.size(), cv::INTER_LINEAR,
                           cv::BORDER_REFLECT);
            writer.write(frame, i / 30.0);
        }
        writer.release();
    }
    fs::path path_;
};

void BM_SequentialDecode(benchmark::State& state) {
    const fs::path& path = Clip::path();
    std::int64_t frames = 0;
    for (auto _ : state) {
        tavex::VideoReader reader(path);
        while (reader.get_frame().first) ++frames;
        reader.release();
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_SequentialDecode)->Unit(benchmark::kMillisecond);

// A jump to a frame in the middle of the clip, then the read of the frame after it.
void BM_JumpAndRead(benchmark::State& state) {
    tavex::VideoReader reader(Clip::path());
    const double goal = (kFrames / 2) / reader.average_rate() / reader.time_base();
    for (auto _ : state) {
        reader.jump(goal);
        benchmark::DoNotOptimize(reader.get_frame());
    }
    reader.release();
}
BENCHMARK(BM_JumpAndRead)->Unit(benchmark::kMillisecond);

// The tuner's step back: `back_frame` from the middle of the clip.
void BM_BackFrame(benchmark::State& state) {
    tavex::VideoReader reader(Clip::path());
    const double goal = (kFrames / 2) / reader.average_rate() / reader.time_base();
    for (auto _ : state) {
        state.PauseTiming();
        reader.jump(goal);
        state.ResumeTiming();
        reader.back_frame();
        benchmark::DoNotOptimize(reader.get_frame());
    }
    reader.release();
}
BENCHMARK(BM_BackFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
