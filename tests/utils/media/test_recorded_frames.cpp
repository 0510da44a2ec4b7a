// The recorder's own frames (cv::imencode's baseline JPEGs) decode in the program with OpenCV's
// pixels; every other frame goes to the image reader, and a frame cut short fails instead of
// handing back rows it never wrote. A replay goes on past frames the reader refuses, and a frame
// decoding in the reader holds up no other use of the camera.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "../../sensor/camera_fixtures.h"
#include "../../support/child_process.h"
#include "../../support/ctest_env.h"
#include "../../support/test_support.h"
#include "../decode_probe_client.h"
#include "../memory_ceiling.h"
#include "halo/recordCodec.h"
#include "halo/virtualCamera.h"
#include "image_fixtures.h"
#include "utils/errors.h"
#include "utils/media/imageFiles.h"
#include "utils/media/recordedFrames.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// ---------------------------------------------------------------------------------------------
// Frames

// As the recorder encodes a frame (before it scrambles it).
std::string recorder_jpeg(const cv::Mat& picture) {
    return encode(".jpg", picture, {cv::IMWRITE_JPEG_QUALITY, 90});
}

cv::Mat noise(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 256);
    return m;
}

std::string segment(unsigned marker, const std::string& body) {
    return std::string{'\xFF', static_cast<char>(marker)} +
           be16(static_cast<unsigned>(body.size() + 2)) + body;
}

// Where a recorder's frame has its segments: past SOI and its APP0 of 16 bytes; and its
// entropy-coded data, past the scan header.
constexpr std::size_t kAfterApp0 = 20;
std::size_t scan_data(const std::string& jpeg) {
    const std::size_t sos = jpeg.find("\xFF\xDA");
    EXPECT_NE(sos, std::string::npos);
    return sos + 2 +
           (static_cast<unsigned char>(jpeg[sos + 2]) << 8 |
            static_cast<unsigned char>(jpeg[sos + 3]));
}

std::string inserted(std::string s, std::size_t at, const std::string& what) {
    return s.insert(at, what);
}

// An APP1 segment of EXIF data whose one tag is the orientation.
std::string exif_orientation(unsigned orientation) {
    const std::string tiff = std::string("II*\0", 4) + le32(8) + le16(1) + le16(0x0112) + le16(3) +
                             le32(1) + le16(orientation) + le16(0) + le32(0);
    return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

// `n` APP1 segments of `size` bytes each.
std::string app1_segments(std::size_t n, std::size_t size = 0) {
    const std::string one = segment(0xE1, std::string(size, 'x'));
    std::string all;
    all.reserve(n * one.size());
    for (std::size_t i = 0; i < n; ++i) all += one;
    return all;
}

// The frame header made to declare `width` x `height`, the data left as it is.
std::string declaring(std::string jpeg, unsigned width, unsigned height) {
    const std::size_t sof = jpeg.find("\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, be16(height) + be16(width));
    return jpeg;
}

// decode_probe's environment in which the image reader cannot start: a frame that goes to it
// fails so, one decoded in the program does not.
std::vector<std::string> no_reader(const TempDir& dir) {
    return {"TAVEX_PACKAGE_DIR=" + (dir / "nothing").string()};
}

bool went_to_the_reader(const ProbeResult& r) {
    // A reader that cannot start is not a picture that cannot be decoded.
    return r.outcome == "other" && r.message.find("cannot be started") != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// In the program

// The recorder's frames, colour and grey, of the recorder's size and of sizes that are no
// multiple of a block, with the tables the library writes and with optimised ones: for every
// flag cv::imdecode decodes at full size, its pixels. They decode in the program (a program
// whose image reader cannot start reads them).
TEST(RecordedFrames, RecorderFramesDecodeInTheProgramAsOpenCVDecodesThem) {
    const cv::Mat colour = noise(700, 400, CV_8UC3);
    cv::Mat grey;
    cv::cvtColor(gradient(CV_8U), grey, cv::COLOR_BGR2GRAY);
    const std::pair<const char*, std::string> frames[] = {
        {"colour 400 x 700", recorder_jpeg(colour)},
        {"grey 64 x 48", recorder_jpeg(grey)},
        {"colour 17 x 9", recorder_jpeg(noise(9, 17, CV_8UC3))},
        {"grey 1 x 1", recorder_jpeg(cv::Mat(1, 1, CV_8UC1, cv::Scalar(77)))},
        {"colour 641 x 479, optimised tables",
         encode(".jpg", noise(479, 641, CV_8UC3),
                {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_OPTIMIZE, 1})},
    };
    const int flags[] = {cv::IMREAD_COLOR,
                         cv::IMREAD_GRAYSCALE,
                         cv::IMREAD_UNCHANGED,
                         cv::IMREAD_ANYCOLOR,
                         cv::IMREAD_ANYDEPTH,
                         cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION,
                         cv::IMREAD_COLOR | cv::IMREAD_LOAD_GDAL,
                         cv::IMREAD_GRAYSCALE | cv::IMREAD_LOAD_GDAL};
    for (const auto& [what, bytes] : frames) {
        for (const int f : flags) {
            SCOPED_TRACE(std::string(what) + ", flags " + std::to_string(f));
            cv::Mat read;
            decode_recorded_image(bytes, f, "frame", read);
            expect_same_picture(read, imdecode(bytes, f));
        }
    }

    // Rows go straight into the destination, a part of a larger picture too.
    const std::string& bytes = frames[2].second;
    cv::Mat canvas(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat part = canvas(cv::Rect(5, 4, 17, 9));
    decode_recorded_image(bytes, cv::IMREAD_COLOR, "frame", part);
    EXPECT_EQ(part.data, canvas.ptr(4, 5));
    expect_same_picture(part, imdecode(bytes, cv::IMREAD_COLOR));
    EXPECT_EQ(canvas.at<cv::Vec3b>(3, 5), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(canvas.at<cv::Vec3b>(13, 22), cv::Vec3b(1, 2, 3));

    TempDir dir;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(frames[i].first);
        write_bytes(dir / "frame.jpg", frames[i].second);
        const ProbeResult r = probe({"frame", (dir / "frame.jpg").string()}, no_reader(dir));
        EXPECT_EQ(r.outcome, "ok") << r.message;
        EXPECT_EQ(r.digest, picture_digest(imdecode(frames[i].second, cv::IMREAD_COLOR)));
    }
}

// A frame that ends before its last row, cut anywhere past its scan header or with its data cut
// and EOI put back, fails whole, in colour and grey: no rows are handed back (cv::imdecode hands
// back the rows it never wrote, heap memory of the program's), and the destination is released.
TEST(RecordedFrames, FramesCutShortFail) {
    for (const int type : {CV_8UC3, CV_8UC1}) {
        const std::string whole = recorder_jpeg(noise(1024, 1024, type));
        const std::size_t data = scan_data(whole);
        const std::pair<std::string, std::string> cuts[] = {
            {"right after its scan header", whole.substr(0, data)},
            {"at 10 %", whole.substr(0, whole.size() / 10)},
            {"at 50 %", whole.substr(0, whole.size() / 2)},
            {"at 99 %", whole.substr(0, whole.size() * 99 / 100)},
            {"in its last data byte", whole.substr(0, whole.size() - 3)},
            {"between a stuffed 0xFF and its 0x00",
             whole.substr(0, whole.find(std::string("\xFF\x00", 2), data) + 1)},
            {"at 50 %, EOI put back", whole.substr(0, whole.size() / 2) + "\xFF\xD9"},
            {"right after its scan header, EOI put back", whole.substr(0, data) + "\xFF\xD9"},
        };
        for (const auto& [what, bytes] : cuts) {
            SCOPED_TRACE(std::to_string(CV_MAT_CN(type)) + " channels, cut " + what);
            // Where cv::imdecode would have left old rows: a destination of the same size.
            cv::Mat read(1024, 1024, CV_8UC3, cv::Scalar(0xA5, 0xA5, 0xA5));
            try {
                decode_recorded_image(bytes, cv::IMREAD_COLOR, "cut", read);
                ADD_FAILURE() << "decoded";
            } catch (const DecodeError& e) {
                const std::string m = e.what();
                EXPECT_TRUE(m.find("image 'cut' is cut short") == 0 ||
                            m.find("image 'cut' is damaged: Corrupt JPEG data") == 0)
                    << m;
            }
            EXPECT_TRUE(read.empty());
        }
    }
}

// A frame missing only its EOI (one or both of its bytes), as a recorder stopped before the
// trailer leaves it, decodes whole, as cv::imread reads it from a file: the complete frame's
// pixels; in the program when it is the recorder's (a program whose image reader cannot start
// reads it), in the reader when not (here with restart markers).
TEST(RecordedFrames, FramesMissingOnlyTheirEoiDecodeWhole) {
    TempDir dir;
    const std::pair<const char*, std::string> frames[] = {
        {"colour", recorder_jpeg(noise(700, 400, CV_8UC3))},
        {"grey, odd size", recorder_jpeg(noise(479, 641, CV_8UC1))},
        {"restart markers",
         encode(".jpg", noise(480, 640, CV_8UC3),
                {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
    };
    const fs::path path = dir / "frame.jpg";
    for (const auto& [what, whole] : frames) {
        for (const std::size_t cut : {1, 2}) {
            SCOPED_TRACE(std::string(what) + ", " + std::to_string(cut) + " bytes cut");
            const std::string bytes = whole.substr(0, whole.size() - cut);
            write_bytes(path, bytes);
            for (const int flags : {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE}) {
                const cv::Mat file = cv::imread(path.string(), flags);
                expect_same_picture(file, imdecode(whole, flags));
                cv::Mat read;
                decode_recorded_image(bytes, flags, "frame", read);
                expect_same_picture(read, file);
            }
            const ProbeResult r = probe({"frame", path.string()}, no_reader(dir));
            if (std::string_view(what) == "restart markers") {
                EXPECT_TRUE(went_to_the_reader(r)) << r.outcome << " " << r.message;
            } else {
                EXPECT_EQ(r.outcome, "ok") << r.message;
                EXPECT_EQ(r.digest, picture_digest(imdecode(whole, cv::IMREAD_COLOR)));
            }
        }
    }
}

// Beyond the pixel bound, a frame is refused before anything is allocated, in the program and
// in the reader; a frame cut within its header is the reader's, which cannot identify it.
TEST(RecordedFrames, FramesBeyondTheBoundAreRefused) {
    const std::string jpeg = recorder_jpeg(gradient(CV_8U));
    cv::Mat read;
    for (const std::string& bytes : {declaring(jpeg, 65535, 65535), declaring(jpeg, 8192, 8193)})
        expect_refused_within(
            16 << 20, [&] { decode_recorded_image(bytes, cv::IMREAD_COLOR, "large", read); },
            "a frame of more pixels than the bound");
    EXPECT_THROW(
        decode_recorded_image(progressive_jpeg(16384, 8192, 1), cv::IMREAD_COLOR, "large", read),
        DecodeError);
    EXPECT_THROW(decode_recorded_image(jpeg.substr(0, 40), cv::IMREAD_COLOR, "cut", read), OSError);
}

// ---------------------------------------------------------------------------------------------
// In the reader

struct Shape {
    std::string what;
    std::string bytes;
    bool compare = true;  // with cv::imdecode, through the reader (false: too slow for OpenCV)
};

std::vector<Shape> other_shapes(const fs::path& dir) {
    const cv::Mat picture = gradient(CV_8U);
    const std::string jpeg = recorder_jpeg(picture);
    const std::string small = recorder_jpeg(cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 100, 200)));
    const std::string eoi("\xFF\xD9", 2);
    // What encoders write besides: PIL's CMYK, in one scan and progressive.
    ChildProcess pil(ctest_path("TAVEX_PYTHON"),
                     {"-c",
                      "import sys\n"
                      "from PIL import Image\n"
                      "p = Image.linear_gradient('L').resize((64, 48)).convert('CMYK')\n"
                      "p.save(sys.argv[1] + '/cmyk.jpg')\n"
                      "p.save(sys.argv[1] + '/cmyk-progressive.jpg', progressive=True)\n",
                      dir.string()});
    EXPECT_TRUE(pil.started());
    EXPECT_EQ(pil.stop(0), 0) << pil.output();
    const std::string stray =
        inserted(inserted(jpeg, jpeg.find("\xFF\xDA"), std::string("ab\xFF\x00", 4)),
                 jpeg.find("\xFF\xDB"), "xyz");
    std::string no_app0 = jpeg;
    no_app0.erase(2, 18);
    std::string jfif2 = jpeg;
    jfif2[11] = 2;  // which the library warns of
    std::string tables;
    for (int i = 0; i < 9; ++i) tables += segment(0xDB, '\0' + std::string(64, '\1'));
    return {
        // Many empty APP1 segments, which OpenCV has the library save one by one (each appended
        // by walking the list): before or after the scan.
        {"40,000 APP1 before the scan", inserted(small, kAfterApp0, app1_segments(40000)), false},
        {"160,000 APP1 before the scan", inserted(small, kAfterApp0, app1_segments(160000)), false},
        {"40,000 APP1 after the scan", inserted(small, small.size() - 2, app1_segments(40000)),
         false},
        {"160,000 APP1 after the scan", inserted(small, small.size() - 2, app1_segments(160000)),
         false},
        // Frames that made the program grow far beyond the picture.
        {"1,000 APP1 of 64 KiB", inserted(small, kAfterApp0, app1_segments(1000, 65533)), false},
        {"8192 x 8191 of 600 bytes, EXIF orientation 6",
         inserted(declaring(small, 8192, 8191), kAfterApp0, exif_orientation(6)), false},
        // OpenCV turns a picture by its EXIF orientation.
        {"EXIF orientation 6", inserted(jpeg, kAfterApp0, exif_orientation(6))},
        {"a comment", inserted(jpeg, kAfterApp0, segment(0xFE, "made here"))},
        {"an ICC profile in APP2", inserted(jpeg, kAfterApp0, segment(0xE2, "ICC_PROFILE"))},
        {"no JFIF APP0", no_app0},
        {"JFIF version 2.1", jfif2},
        {"nine DQT segments", inserted(jpeg, kAfterApp0, tables)},
        {"restart markers",
         encode(".jpg", picture, {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_RST_INTERVAL, 1})},
        {"progressive", encode(".jpg", picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"a comment after the scan", inserted(jpeg, jpeg.size() - 2, segment(0xFE, "late"))},
        {"a second EOI", jpeg + eoi},
        {"bytes after EOI", jpeg + "trailing"},
        // The library skips stray bytes before a marker (0xFF 0x00 among them).
        {"stray bytes before the scan", stray},
        {"101 scans", progressive_jpeg(64, 48, 101)},
        {"CMYK in one scan", read_bytes(dir / "cmyk.jpg")},
        {"CMYK, progressive", read_bytes(dir / "cmyk-progressive.jpg")},
        {"PNG", encode(".png", picture)},
    };
}

// Every frame but the recorder's goes to the image reader (a program whose reader cannot start
// fails on it, whatever the flags), which reads it as cv::imdecode does.
TEST(RecordedFrames, EveryOtherFrameGoesToTheReader) {
    TempDir dir;
    const std::vector<Shape> shapes = other_shapes(dir.path());
    std::vector<std::vector<std::string>> runs;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const fs::path path = dir / ("shape" + std::to_string(i));
        write_bytes(path, shapes[i].bytes);
        runs.push_back({"frame", path.string()});
    }
    const std::vector<ProbeResult> results = probes(runs, no_reader(dir), 4);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(shapes[i].what);
        EXPECT_TRUE(went_to_the_reader(results[i]))
            << results[i].outcome << " " << results[i].message;
        if (!shapes[i].compare) continue;
        for (const int flags : {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE}) {
            cv::Mat read;
            decode_recorded_image(shapes[i].bytes, flags, "frame", read);
            expect_same_picture(read, imdecode(shapes[i].bytes, flags));
        }
    }
    // Flags that shrink the picture are the reader's too.
    cv::Mat read;
    const std::string jpeg = recorder_jpeg(noise(48, 64, CV_8UC3));
    decode_recorded_image(jpeg, cv::IMREAD_REDUCED_COLOR_2, "frame", read);
    expect_same_picture(read, imdecode(jpeg, cv::IMREAD_REDUCED_COLOR_2));
}

// The frames that made the program grow beyond their picture, and the frames cut short: each
// grows a program by at most 64 MiB beyond the picture it gets, each in a program of its own, the
// reader's limits lowered.
TEST(RecordedFrames, HostileFramesCostLittle) {
    TempDir dir;
    const std::string small = recorder_jpeg(cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 100, 200)));
    const std::string large = recorder_jpeg(noise(1024, 1024, CV_8UC3));
    const std::pair<const char*, std::string> frames[] = {
        {"1,000 APP1 of 64 KiB", inserted(small, kAfterApp0, app1_segments(1000, 65533))},
        {"8192 x 8191 of 600 bytes, EXIF orientation 6",
         inserted(declaring(small, 8192, 8191), kAfterApp0, exif_orientation(6))},
        {"8192 x 8191 of 600 bytes", declaring(small, 8192, 8191)},
        {"1024 x 1024 cut right after its scan header", large.substr(0, scan_data(large))},
        {"1024 x 1024 cut at 50 %", large.substr(0, large.size() / 2)},
    };
    std::vector<std::vector<std::string>> runs;
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        const fs::path path = dir / ("frame" + std::to_string(i));
        write_bytes(path, frames[i].second);
        runs.push_back({"frame", path.string()});
    }
    const std::vector<ProbeResult> results =
        probes(runs,
               {"TAVEX_IMAGE_MEMORY_MIB=1024", "TAVEX_IMAGE_CPU_SECONDS=10",
                "TAVEX_IMAGE_TIMEOUT_SECONDS=60"},
               2);
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        const ProbeResult& r = results[i];
        SCOPED_TRACE(std::string(frames[i].first) + ": " + r.outcome + " " + r.message);
        EXPECT_TRUE(r.outcome == "DecodeError" || r.outcome == "OSError" || r.outcome == "ok");
        if (kCanCapMemory) {
            EXPECT_LE(static_cast<std::uint64_t>(r.growth_kib) << 10, (64u << 20) + r.bytes());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Replay

std::vector<std::uint8_t> stored(const std::string& jpeg) {
    std::vector<std::uint8_t> element(jpeg.begin(), jpeg.end());
    EXPECT_TRUE(swap_record_blocks(element));
    return element;
}

// A recording whose second frame holds 1,000,000 APP1 segments, and whose third is cut short:
// the first fails within the reader's limits, the second in the program, and the replay goes on
// with the recorder's frames, as cv::imdecode decodes them.
TEST(RecordedReplay, ReplayGoesOnPastFramesThatFail) {
    TempDir dir;
    const std::string first = recorder_jpeg(noise(700, 400, CV_8UC3));
    const std::string last = recorder_jpeg(noise(700, 400, CV_8UC3));
    const std::string small = recorder_jpeg(cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 100, 200)));
    write_recording(dir / "rec.h5", std::vector<std::vector<std::uint8_t>>{
                                        stored(first),
                                        stored(inserted(small, kAfterApp0, app1_segments(1000000))),
                                        stored(first.substr(0, first.size() / 2)),
                                        stored(last),
                                    });
    const EnvGuard cpu("TAVEX_IMAGE_CPU_SECONDS", "2");
    VirtualCamera camera((dir / "rec.h5").string());
    for (const std::string* expected : {&first, static_cast<const std::string*>(nullptr),
                                        static_cast<const std::string*>(nullptr), &last, &first}) {
        const FrameResult frame = camera.get_raw_frame();
        if (!expected) {
            EXPECT_TRUE(no_frame(frame));
            continue;
        }
        ASSERT_TRUE(frame.first && frame.second);
        expect_same_picture(*frame.second, imdecode(*expected, cv::IMREAD_COLOR));
    }
}

struct ProcessTimes {
    pid_t pid, parent;
    unsigned long ticks;  // processor time, user and system
};

std::vector<ProcessTimes> processes() {
    std::vector<ProcessTimes> all;
    DIR* proc = ::opendir("/proc");
    if (!proc) return all;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::optional<std::string> read = read_proc(pid, "stat");
        if (!read) continue;  // gone by the time it was read
        const std::string& stat = *read;
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 2));
        std::string field;
        ProcessTimes p{pid, 0, 0};
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 4) p.parent = static_cast<pid_t>(std::stol(field));
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        p.ticks = utime + stime;
        all.push_back(p);
    }
    ::closedir(proc);
    return all;
}

// A worker of a server this process started (a grandchild) that has taken more than `ticks` of
// processor time: one at work on a picture, not a spare one waiting for it.
std::optional<pid_t> busy_worker(unsigned long ticks) {
    const std::vector<ProcessTimes> all = processes();
    for (const ProcessTimes& worker : all) {
        if (worker.ticks <= ticks) continue;
        for (const ProcessTimes& server : all)
            if (server.pid == worker.parent && server.parent == ::getpid()) return worker.pid;
    }
    return std::nullopt;
}

// While a frame decodes in the reader (one that keeps it at work for long), count() and release()
// answer at once, and the read ends on its own: the camera's lock is not held through a decode.
TEST(RecordedReplay, ADecodeInTheReaderHoldsNoLock) {
    TempDir dir;
    const std::string first = recorder_jpeg(noise(64, 64, CV_8UC3));
    write_recording(dir / "rec.h5", std::vector<std::vector<std::uint8_t>>{
                                        stored(first), stored(progressive_jpeg(8192, 8192, 3000))});
    VirtualCamera camera((dir / "rec.h5").string());
    ASSERT_TRUE(camera.get_raw_frame().first);
    std::atomic<bool> done{false};
    FrameResult slow;
    std::thread reader([&] {
        slow = camera.get_raw_frame();
        done = true;
    });
    std::optional<pid_t> worker;
    EXPECT_TRUE(wait_until([&] { return (worker = busy_worker(50)).has_value() || done; }));
    EXPECT_EQ(camera.count(), 0);  // past the last element: the first again
    camera.release();
    EXPECT_FALSE(done) << "the decode ended before count() and release() came back";
    if (worker) ::kill(*worker, SIGKILL);  // the decode in the reader, which this test started
    reader.join();
    EXPECT_TRUE(no_frame(slow));
    EXPECT_THROW(camera.get_raw_frame(), RuntimeError);  // released
}

}  // namespace
}  // namespace tavex
