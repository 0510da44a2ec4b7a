// Reads one file in a process of its own and reports how it went, how long it took and how far
// the resident memory rose above what the process held with the file read in:
//   decode_probe weights|npz PATH [BUDGET_MIB]   a weight file or an .npz file, read into memory
//                                                 first (the file's bytes are not counted)
//   decode_probe weights-file PATH [BUDGET_MIB]  a weight file, read from the file
//   decode_probe image PATH...                    images, through the kit's image reader, one
//                                                 after another (a line for each)
//   decode_probe frame PATH                       a recorded frame, as the replay decodes it
//   decode_probe imread PATH                      an image, through OpenCV's own cv::imread
//   decode_probe opencv WIDTH HEIGHT              OpenCV alone, on a PGM header of that size
// prints "<outcome> <seconds> <growth in KiB>" (-1 where the peak cannot be reset, which every
// bound a test sets on the growth then lets pass), the outcome one of ok, DecodeError, OSError,
// bad_alloc, other; for "imread" ok, empty or refused (OpenCV's own size bound); for "opencv"
// refused (OpenCV's own size bound refused the header) or passed. Then a picture read is described
// as "<rows> <columns> <type> <digest of its pixels>", and an error by "0 0 -1 - <its message>".
// The address space is capped a gigabyte above the start (the soft limit only, which the image
// reader's processes raise to their own), so a reader that allocates what a file claims fails
// here with bad_alloc instead of taking the machine's memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "decode_probe_digest.h"
#include "peak_rss.h"
#include "utils/archive/npz.h"
#include "utils/archive/weightfile.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/media/imageFiles.h"
#include "utils/media/recordedFrames.h"
#include "utils/outsideFiles.h"

using tavex::testing::reset_peak_rss;
using tavex::testing::status_kib;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string kind = argv[1];
    const rlim_t cap = static_cast<rlim_t>(status_kib("VmSize") + (1L << 20)) * 1024;
    const rlimit limit{cap, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    std::string bytes;
    if (kind == "opencv") {
        if (argc < 4) return 2;
        bytes = std::string("P5 ") + argv[2] + " " + argv[3] + " 255\n";
    } else if (kind != "image" && kind != "imread" && kind != "weights-file") {
        bytes = tavex::container::read_file(argv[2]);
    }
    tavex::WeightFileLimits limits;
    if (argc > 3 && kind != "opencv" && kind != "image")
        limits.max_bytes = std::stoul(argv[3]) << 20;

    // Each image of "image" in turn, its picture released before the next.
    const int runs = kind == "image" ? argc - 2 : 1;
    for (int run = 0; run < runs; ++run) {
        const char* path = argv[2 + run];
        // Let the peak start from here (VmHWM to the current resident size).
        const bool reset = reset_peak_rss();
        const long before = status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        std::string outcome = "ok", message;
        cv::Mat picture;
        try {
            if (kind == "npz") {
                tavex::npz_loads(bytes, limits.max_bytes.value_or(tavex::kNpzMaxBytes));
            } else if (kind == "image") {
                picture = tavex::read_image_file(path, cv::IMREAD_UNCHANGED);
            } else if (kind == "frame") {
                tavex::decode_recorded_image(bytes, cv::IMREAD_COLOR, "frame", picture);
            } else if (kind == "imread") {
                try {
                    picture = cv::imread(path, cv::IMREAD_UNCHANGED);
                    if (picture.empty()) outcome = "empty";
                } catch (const cv::Exception& e) {
                    outcome =
                        e.err.find("CV_IO_MAX_IMAGE") != std::string::npos ? "refused" : "other";
                }
            } else if (kind == "opencv") {
                // No pixel data follows: past the size check, the decoder fails on the missing
                // data.
                outcome = "passed";
                try {
                    cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()),
                                 cv::IMREAD_UNCHANGED);
                } catch (const cv::Exception& e) {
                    if (e.err.find("CV_IO_MAX_IMAGE") != std::string::npos) outcome = "refused";
                }
            } else if (kind == "weights-file") {
                tavex::weight_file_load(path, limits);
            } else {
                tavex::weight_file_loads(bytes, limits);
            }
        } catch (const tavex::DecodeError& e) {
            outcome = "DecodeError";
            message = e.what();
        } catch (const tavex::OSError& e) {
            outcome = "OSError";
            message = e.what();
        } catch (const std::bad_alloc&) {
            outcome = "bad_alloc";
        } catch (const std::exception& e) {
            outcome = "other";
            message = e.what();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long growth = reset ? status_kib("VmHWM") - before : -1;
        if (!message.empty()) {
            std::printf("%s %.3f %ld 0 0 -1 - %s\n", outcome.c_str(), seconds, growth,
                        message.substr(0, message.find('\n')).c_str());
        } else if (picture.empty()) {
            std::printf("%s %.3f %ld\n", outcome.c_str(), seconds, growth);
        } else {
            std::printf("%s %.3f %ld %d %d %d %s\n", outcome.c_str(), seconds, growth, picture.rows,
                        picture.cols, picture.type(),
                        tavex::testing::picture_digest(picture).c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
