// The kit's demo: replays a recording as a Virtual sensor (no hardware needed), asks for the
// rectified image, difference, depth, 2-D and 3-D markers, force field and resultant on every
// frame, prints the frame rate (after a few warm-up frames, which it leaves out) and the resultant
// as it goes, then writes pictures of the last frame and a short recording made with the kit's
// recorder into an output folder.
//
// Usage: tavex_demo [--recording FILE.h5] [--out DIR] [--frames N] [--record-seconds S]
// Without --recording it replays the synthetic sample recording of the build (generated frames of a
// simulated press, not sensor data), writing it first when it is missing.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "syntheticGel.h"
#include "tavexInterface/TavexSensor.h"
#include "utils/media/colormap.h"
#include "utils/paths.h"

namespace fs = std::filesystem;
using tavex::OutputType;

namespace {

// Command-line settings, with a default for each flag that is not given; parse fills in the
// recording path.
struct Args {
    fs::path recording;
    fs::path out = "out/demo";
    int frames = 60;
    double record_seconds = 1.0;
};

// Reads each flag and then its value. An unknown flag, or a last flag with no value, throws
// invalid_argument. A non-numeric number makes stoi or stod throw. Main catches these and exits
// with 1.
Args parse(int argc, char** argv) {
    Args a;
    // Set before the loop so that --recording replaces it.
    a.recording = tavex::package_dir() / "samples" / "sample_recording.h5";
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto next = [&]() -> std::string {
            // next moves i onto the value, so the loop's own ++i lands on the next flag.
            if (i + 1 >= argc) throw std::invalid_argument(k + " needs a value");
            return argv[++i];
        };
        if (k == "--recording") {
            a.recording = next();
        } else if (k == "--out") {
            a.out = next();
        } else if (k == "--frames") {
            // Clamped so that --frames 0 or -3 becomes 1. The per-request division in main then
            // never divides by zero frames.
            a.frames = std::max(1, std::stoi(next()));
        } else if (k == "--record-seconds") {
            // A duration of 0 or less becomes 0.1 s.
            a.record_seconds = std::max(0.1, std::stod(next()));
        } else {
            throw std::invalid_argument("unknown argument " + k);
        }
    }
    return a;
}

// The resultant as six numbers, whichever form the graph gives it in.
std::vector<double> six(const tavex::SensorValue& v) {
    // The vector form is returned as it is. Otherwise the matrix is converted to double and read
    // row by row, so a 6x1, 1x6 or 3x2 matrix all give six numbers.
    if (const auto* d = std::get_if<std::vector<double>>(&v)) return *d;
    std::vector<double> out;
    cv::Mat m;
    tavex::value_mat(v).convertTo(m, CV_64F);
    // Makes a single row with one channel: a 2x3 matrix becomes 1x6, and a 2-channel 3x1 becomes
    // 1x6.
    m = m.reshape(1, 1);
    for (int i = 0; i < m.cols; ++i) out.push_back(m.at<double>(0, i));
    return out;
}

std::string resultant_text(const std::vector<double>& r) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    // Fewer than six numbers give an empty string rather than reading past the end.
    if (r.size() >= 6) {
        s << "F=(" << r[0] << ", " << r[1] << ", " << r[2] << ") M=(" << r[3] << ", " << r[4]
          << ", " << r[5] << ")";
    }
    return s.str();
}

// Depth as a picture: 0 .. the deepest point through the jet colour map, BGR 8-bit.
cv::Mat depth_picture(const cv::Mat& depth) {
    cv::Mat d;
    depth.convertTo(d, CV_32F);
    double lo = 0, hi = 0;
    cv::minMaxLoc(d, &lo, &hi);
    // Scales by the maximum so depths fall in 0..1; a maximum of 4.0 maps 2.0 to 0.5. The 1e-3
    // floor keeps an all-zero depth from dividing by zero, and such a depth maps to 0.
    cv::Mat norm = d / std::max(hi, 1e-3);
    cv::Mat rgb = tavex::cm::jet(norm);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    // The 255 scale turns 0..1 colours into 8-bit. The channels were swapped first because imwrite
    // expects BGR order.
    bgr.convertTo(bgr, CV_8UC3, 255.0);
    return bgr;
}

// Counts minor and major faults of this process so far. Main subtracts two readings taken around
// the timed loop.
long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

double peak_memory_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // This is the peak resident size over the whole run, not the current size.
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void write_picture(const fs::path& path, const cv::Mat& img) {
    // imwrite returns false, for example for a folder it cannot write to. That is turned into an
    // exception so main exits with 1.
    if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
    std::cout << "  wrote " << path.string() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Args args = parse(argc, argv);
        // A missing path gets a generated synthetic recording, and this also applies to a
        // --recording path the user gives that does not exist.
        if (!fs::exists(args.recording)) {
            fs::create_directories(args.recording.parent_path());
            tavex::samplegen::write_sample_recording(args.recording);
            std::cout << "Wrote the synthetic sample recording " << args.recording.string()
                      << std::endl;
        }
        fs::create_directories(args.out);
        std::cout << "Replaying " << args.recording.string()
                  << " as a Virtual sensor (the sample recording is synthetic: a simulated press, "
                     "not sensor data)"
                  << std::endl;

        // Giving no camera id and a file path makes the sensor replay that file.
        auto sensor = tavex::Sensor::create(
            {.cam_id = std::nullopt, .use_gpu = false, .video_path = args.recording.string()});
        // Held until the end of the try block, so it outlives every sensor call below.
        auto scope = sensor->scope();
        std::cout << "Sensor ready: type " << sensor->sensor_type()->name() << ", markers "
                  << (sensor->has_marker() ? "found" : "not found") << ", inference on the "
                  << (sensor->using_cpu() ? "CPU" : "GPU") << std::endl;

        // The order matters: the code below reads last[0], last[1], last[2] and last[6] by
        // position.
        const std::vector<OutputType> request{OutputType::Rectify,       OutputType::Difference,
                                              OutputType::Depth,         OutputType::Marker2D,
                                              OutputType::Marker3D,      OutputType::Force,
                                              OutputType::ForceResultant};
        // Warm-up: the first requests load the networks' kernels and fill the buffers.
        constexpr int kWarmUp = 5;
        std::vector<tavex::SensorValue> last;
        // Warm-up results are overwritten; they are left out only of the timing.
        for (int i = 0; i < kWarmUp; ++i) last = sensor->selectSensorInfo(request);
        std::cout << "The rate below covers the whole request on a new frame each time: reading "
                     "the frame from the recording and decoding it are included (the file's "
                     "reader keeps what it has read, so the first pass through the recording "
                     "also maps in new memory); a replay's frames come rectified, so no "
                     "rectification is timed. The first "
                  << kWarmUp << " requests (warm-up) are left out." << std::endl;
        // Taken after warm-up, so the per-request fault count covers only the timed requests.
        const long faults_before = page_faults();
        const auto start = std::chrono::steady_clock::now();
        double fps = 0;
        for (int i = 1; i <= args.frames; ++i) {
            last = sensor->selectSensorInfo(request);
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // This is the average rate since start, not a per-frame rate: 30 frames in 1.5 s gives
            // 20 fps. The floor avoids dividing by zero.
            fps = i / std::max(elapsed, 1e-9);
            // Prints every tenth frame and the final one, so --frames 25 prints frames 10, 20 and
            // 25.
            if (i % 10 == 0 || i == args.frames) {
                std::cout << "frame " << std::setw(4) << i << "/" << args.frames << "  "
                          << std::fixed << std::setprecision(1) << std::setw(6) << fps
                          << " fps  resultant " << resultant_text(six(last[6])) << std::endl;
            }
        }
        // Division is well defined because parse keeps frames at 1 or more.
        const double faults_per_request =
            static_cast<double>(page_faults() - faults_before) / args.frames;

        std::cout << "Pictures of the last frame:" << std::endl;
        // last holds the final timed frame's outputs. The rectified image is also the base for the
        // marker picture.
        const cv::Mat rectified = tavex::value_mat(last[0]);
        write_picture(args.out / "rectified.png", rectified);
        write_picture(args.out / "difference.png", tavex::value_mat(last[1]));
        write_picture(args.out / "depth.png", depth_picture(tavex::value_mat(last[2])));
        write_picture(args.out / "markers.png", sensor->drawMarkerMove(rectified));

        // The recorder writes into a subfolder of the output folder, created first.
        const fs::path rec_dir = args.out / "recording";
        fs::create_directories(rec_dir);
        std::cout << "Recording " << args.record_seconds << " s with the recorder..." << std::endl;
        sensor->startSaveSensorInfo(
            rec_dir, std::vector<OutputType>{OutputType::Rectify, OutputType::Difference,
                                             OutputType::Depth, OutputType::TimeStamp});
        // Main only sleeps here, so any frames recorded between start and stop are saved without
        // further calls from this loop.
        std::this_thread::sleep_for(std::chrono::duration<double>(args.record_seconds));
        sensor->stopSaveSensorInfo();
        // Lists the files the recorder reports for the recording just stopped.
        for (const auto& f : sensor->_data_recorder()->files()) {
            std::cout << "  wrote " << f.string() << std::endl;
        }

        // The fps figure is the final value from the timed loop. The text says CPU because the
        // sensor was created with use_gpu false.
        std::cout << std::fixed << std::setprecision(1) << "Done: " << args.frames
                  << " frames of the full request at " << fps << " fps on the CPU ("
                  << faults_per_request << " page faults per request), peak memory "
                  << peak_memory_mib() << " MiB; output in " << args.out.string() << std::endl;
    } catch (const std::exception& e) {
        // Any exception from parsing, file writing or the sensor ends up here and is reported with
        // the program's name.
        std::cerr << "tavex_demo: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
