// Image decoding speed: what the kit's image reader costs per picture against OpenCV decoding the
// same bytes in this process, and the replay's decoding of recorded frames.
//
// - Decode/<kind> and Read/<kind>: decode_image (bytes) and read_image_file (a file) through the
//   kit, for a small PNG (64 x 48), a JPEG of about a megapixel (1280 x 800) and a camera's JPEG
//   of 8 megapixels (3264 x 2448, whose picture of 24 MB is more than a worker's heap holds
//   ready); each request takes the next of several different pictures, into a new image.
// - OpenCVDecode/<kind> and OpenCVRead/<kind>: cv::imdecode and cv::imread of the same, in this
//   process: the difference is the reader's cost.
// - DecodeWithoutEndMarker and ReadWithoutEndMarker: decode_image and read_image_file of the
//   megapixel JPEGs missing only their end marker (EOI), as cameras and MJPEG streams leave them:
//   against Decode/1 and Read/1, what such a frame costs more.
// - ReadThreads/<kind>/threads:N and OpenCVReadThreads: the same reads from N threads at once,
//   each thread its own turn of the pictures; items_per_second is the throughput of all threads
//   together (target: 8 threads at least 4 times 1 thread's on 8 processors).
// - ReplayFrame: a recorded frame (400 x 700 JPEG, scrambled as the recorder stores it) decoded
//   as the virtual camera decodes it; OpenCVReplayFrame: cv::imdecode of the same JPEG.
// - RecordingFrame: the frames of the sample recording, written by the kit's recorder, decoded as
//   the virtual camera decodes them, the next frame for each request, the picture dropped;
//   OpenCVRecordingFrame: cv::imdecode of the same, in colour.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "halo/recordCodec.h"
#include "recording_reader.h"
#include "utils/media/imageFiles.h"

namespace {

namespace fs = std::filesystem;

// A smooth picture with dark dots, as a camera sees a gel: it compresses as real frames do.
cv::Mat scene(int i, cv::Size size) {
    cv::Mat img(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            img.at<cv::Vec3b>(y, x) = {static_cast<uchar>(120 + x / 8 % 100),
                                       static_cast<uchar>(90 + y / 6 % 100),
                                       static_cast<uchar>(160 + (x + y) / 16 % 90)};
        }
    }
    for (int y = 20; y < size.height; y += 36)
        for (int x = 20; x < size.width; x += 43)
            cv::circle(img, cv::Point(x + i % 7, y + i % 5), 5, cv::Scalar(30, 30, 30), -1);
    return img;
}

struct Picture {
    std::string bytes;
    fs::path path;
};

class Pictures {
public:
    static const Pictures& get() {
        static Pictures pictures;
        return pictures;
    }
    ~Pictures() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<Picture> png, jpeg, camera;
    std::vector<Picture> jpeg_without_eoi;
    std::vector<std::vector<std::uint8_t>> frames;  // as stored, scrambled

private:
    Pictures() {
        std::string dir = (fs::temp_directory_path() / "tavex-bench-images-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a temporary folder");
        dir_ = dir;
        for (int i = 0; i < 30; ++i) {
            png.push_back(make(i, ".png", scene(i, {64, 48})));
            jpeg.push_back(make(i, ".jpg", scene(i, {1280, 800})));
            const std::string& whole = jpeg.back().bytes;
            jpeg_without_eoi.push_back(keep(i, whole.substr(0, whole.size() - 2), ".jpg", "cut"));
            frames.push_back(tavex::encode_record_frame(scene(i, {400, 700})));
        }
        for (int i = 0; i < 4; ++i)
            camera.push_back(make(i, ".jpg", scene(i, {3264, 2448}), "camera"));
    }
    Picture make(int i, const char* ext, const cv::Mat& image, const char* stem = "picture") {
        std::vector<uchar> bytes;
        if (!cv::imencode(ext, image, bytes)) throw std::runtime_error("cannot encode");
        return keep(i, std::string(bytes.begin(), bytes.end()), ext, stem);
    }
    Picture keep(int i, std::string bytes, const char* ext, const char* stem) {
        Picture p{std::move(bytes), dir_ / (stem + std::to_string(i) + ext)};
        std::ofstream(p.path, std::ios::binary) << p.bytes;
        return p;
    }
    fs::path dir_;
};

// The pictures of the state's kind, taken in turn.
class Turns {
public:
    explicit Turns(const benchmark::State& state)
        : pictures_(state.range(0) == 0   ? Pictures::get().png
                    : state.range(0) == 1 ? Pictures::get().jpeg
                                          : Pictures::get().camera) {}
    const Picture& next() { return pictures_[i_++ % pictures_.size()]; }

private:
    const std::vector<Picture>& pictures_;
    std::size_t i_ = 0;
};

void label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0   ? "png 64x48"
                   : state.range(0) == 1 ? "jpeg 1280x800"
                                         : "jpeg 3264x2448");
}

void Decode(benchmark::State& state) {
    Turns pictures(state);
    for (auto _ : state) {
        cv::Mat image;
        tavex::decode_image(pictures.next().bytes, cv::IMREAD_COLOR, "picture", image);
        benchmark::DoNotOptimize(image.data);
    }
    label(state);
}
BENCHMARK(Decode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void DecodeWithoutEndMarker(benchmark::State& state) {
    const std::vector<Picture>& pictures = Pictures::get().jpeg_without_eoi;
    std::size_t i = 0;
    for (auto _ : state) {
        cv::Mat image;
        const Picture& p = pictures[i++ % pictures.size()];
        tavex::decode_image(p.bytes, cv::IMREAD_COLOR, "picture", image);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetLabel("jpeg 1280x800 without EOI");
}
BENCHMARK(DecodeWithoutEndMarker)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadWithoutEndMarker(benchmark::State& state) {
    const std::vector<Picture>& pictures = Pictures::get().jpeg_without_eoi;
    std::size_t i = 0;
    for (auto _ : state) {
        cv::Mat image =
            tavex::read_image_file(pictures[i++ % pictures.size()].path, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetLabel("jpeg 1280x800 without EOI");
}
BENCHMARK(ReadWithoutEndMarker)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCVDecode(benchmark::State& state) {
    Turns pictures(state);
    for (auto _ : state) {
        const Picture& p = pictures.next();
        const cv::Mat encoded(1, static_cast<int>(p.bytes.size()), CV_8U,
                              const_cast<char*>(p.bytes.data()));
        cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(image.data);
    }
    label(state);
}
BENCHMARK(OpenCVDecode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void Read(benchmark::State& state) {
    Turns pictures(state);
    for (auto _ : state) {
        cv::Mat image = tavex::read_image_file(pictures.next().path, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetItemsProcessed(state.iterations());
    label(state);
}
BENCHMARK(Read)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// From several threads at once: each benchmark thread reads the pictures in its own turn.
BENCHMARK(Read)
    ->Name("ReadThreads")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ThreadRange(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void OpenCVRead(benchmark::State& state) {
    Turns pictures(state);
    for (auto _ : state) {
        cv::Mat image = cv::imread(pictures.next().path.string(), cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetItemsProcessed(state.iterations());
    label(state);
}
BENCHMARK(OpenCVRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OpenCVRead)
    ->Name("OpenCVReadThreads")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ThreadRange(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each of `frames` (stored, scrambled) in turn, decoded as the replaying camera decodes it.
void decode_frames(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& frames) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto image = tavex::decode_record_frame(frames[i++ % frames.size()]);
        if (!image) state.SkipWithError("a recorded frame did not decode");
        benchmark::DoNotOptimize(image);
    }
}

// The same frames unscrambled, decoded by cv::imdecode.
void opencv_decode_frames(benchmark::State& state, std::vector<std::vector<std::uint8_t>> plain) {
    for (auto& f : plain) tavex::swap_record_blocks(f);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = plain[i++ % plain.size()];
        cv::Mat image = cv::imdecode(
            cv::Mat(1, static_cast<int>(f.size()), CV_8U, const_cast<uint8_t*>(f.data())),
            cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(image.data);
    }
}

void ReplayFrame(benchmark::State& state) { decode_frames(state, Pictures::get().frames); }
BENCHMARK(ReplayFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCVReplayFrame(benchmark::State& state) {
    opencv_decode_frames(state, Pictures::get().frames);
}
BENCHMARK(OpenCVReplayFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sample recording's elements, as stored (scrambled), read once.
const std::vector<std::vector<std::uint8_t>>& recording_frames() {
    static const std::vector<std::vector<std::uint8_t>> frames = [] {
        const tavex::testing::RecordingReader file(TAVEX_BENCH_RECORDING);
        if (!file.ok()) throw std::runtime_error("cannot open " TAVEX_BENCH_RECORDING);
        return file.rectify_data();
    }();
    return frames;
}

void RecordingFrame(benchmark::State& state) {
    decode_frames(state, recording_frames());
    state.SetLabel(std::to_string(recording_frames().size()) + " frames");
}
BENCHMARK(RecordingFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenCVRecordingFrame(benchmark::State& state) {
    opencv_decode_frames(state, recording_frames());
    state.SetLabel(std::to_string(recording_frames().size()) + " frames");
}
BENCHMARK(OpenCVRecordingFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
