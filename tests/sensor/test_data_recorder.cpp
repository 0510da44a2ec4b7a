/*
 * Exercises the recorder that polls a record source on a timer and writes what it returns to disk:
 * file names built from the source's serial, the rules that keep a serial to one path component,
 * the conversion of depth and difference images to video frames, and full recordings read back
 * through RecordingReader. startRecord takes a folder and a type list, checks both and creates the
 * files. Each tick then asks the source for those types and appends a timestamp and frame data,
 * and stopRecord waits for a running tick before the files are closed. FakeSource counts started
 * and finished ticks so tests can wait on progress.
 */
#include "tavexInterface/dataRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../support/test_support.h"
#include "halo/recordCodec.h"
#include "recording_reader.h"
#include "sensor_test_support.h"
#include "utils/errors.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingReader;
using testing::TempDir;

// A sensor stand-in: answers each request with a fresh, numbered image per type.
class FakeSource : public RecordSource {
public:
    // The request number is taken before any failure, so requests also counts ticks that throw
    // while finished counts only those that returned; the number is drawn into the rectify image,
    // and types the fake does not model get an empty image.
    std::vector<cv::Mat> recordRequest(const std::vector<OutputType>& types) override {
        const int n = ++requests;
        if (fail) throw RuntimeError("Bad OutputType: OutputType.Raw");
        if (tick_time > 0ms) {
            // Set before the sleep, so a test can call stopRecord while a tick is still inside
            // this call.
            in_tick = true;
            std::this_thread::sleep_for(tick_time);
        }
        std::vector<cv::Mat> out;
        for (OutputType t : types) {
            if (t == OutputType::Rectify) {
                cv::Mat img(700, 400, CV_8UC3, cv::Scalar(40, 90, 160));
                cv::putText(img, std::to_string(n), {60, 350}, cv::FONT_HERSHEY_SIMPLEX, 5,
                            cv::Scalar(250, 250, 250), 12);
                out.push_back(img);
            } else if (t == OutputType::Depth) {
                out.push_back(cv::Mat(700, 400, CV_32F, cv::Scalar(0.5)));
            } else if (t == OutputType::Difference) {
                out.push_back(cv::Mat(700, 400, CV_8UC3, cv::Scalar(110, 110, 110)));
            } else {
                out.emplace_back();
            }
        }
        finished = n;
        return out;
    }
    std::string recordSerialNumber() const override { return serial; }
    // These counts become the leading dimensions of the marker dataset, checked as {18, 9, 0}
    // below.
    std::pair<int, int> recordMarkerShape() const override { return {18, 9}; }

    std::string serial = "AB12";
    std::atomic<int> requests{0};
    std::atomic<int> finished{0};
    std::atomic<bool> in_tick{false};
    bool fail = false;
    std::chrono::milliseconds tick_time{0};
};

// Waits until `pred` holds (a minute at most, should it never).
template <class Pred>
bool eventually(Pred pred) {
    return testing::wait_until(pred);
}

// Sorting fixes the order: the depth video name sorts before the stamped data name, and depth
// before diff.
std::vector<std::string> sorted_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RecordingNames, FollowTheSerialAndTime) {
    EXPECT_EQ(recording_file_name("AB12", "2024_03_05_14_07_09"),
              "sensor_AB12_stamped_data_2024_03_05_14_07_09.h5");
    EXPECT_EQ(recording_video_name("AB12", "diff_video", "2024_03_05_14_07_09"),
              "sensor_AB12_diff_video_2024_03_05_14_07_09.mp4");
    EXPECT_EQ(recording_video_name("AB12", "depth_video", "2024_03_05_14_07_09"),
              "sensor_AB12_depth_video_2024_03_05_14_07_09.mp4");
}

TEST(RecordingNames, SerialNumbersMustBeOnePathComponent) {
    // Spaces, colons, plus signs, a run of dots and non-ASCII text are all returned unchanged;
    // empty, "." or "..", either slash and control characters such as NUL, tab, ESC and DEL are
    // refused.
    for (std::string ok : {"AB12", "S-1_x.2", "None", "SN:01+A&B 2", "...", "\u5e8f\u53f7"}) {
        EXPECT_EQ(checked_serial_for_file_name(ok), ok);
    }
    // The NUL case is built with an explicit length of 3 so the byte stays inside the string.
    for (std::string bad :
         {std::string(""), std::string("."), std::string(".."), std::string("../up"),
          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("a\tb"),
          std::string("a\x1b"), std::string("a\x7f")}) {
        EXPECT_THROW(checked_serial_for_file_name(bad), ValueError) << bad;
    }
}

TEST(RecordingFrames, DepthIsScaledTruncatedAndSaturated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat depth = (cv::Mat_<float>(1, 7) << 0.0f, 1.0f, 1.5f, 0.999f, 2.0f, -0.5f, nan);
    // Depth is multiplied by 170 and truncated: 1.0 gives 170, 0.999 gives 169.83 and so 169, 1.5
    // gives exactly 255; anything above saturates at 255, and negative or NaN input gives 0.
    cv::Mat frame = depth_video_frame(depth);
    ASSERT_EQ(frame.type(), CV_8U);
    // 2.0 x 170 = 340 would wrap to 84 as a plain cast; it stays white.
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 0), 0);
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 1), 170);
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 2), 255);
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 3), 169);
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 4), 255);
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 5), 0);
    EXPECT_EQ(cv::Mat_<uchar>(frame)(0, 6), 0);

    cv::Mat diff(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    // An 8-bit difference image comes back sharing the input's pixel buffer.
    EXPECT_EQ(difference_video_frame(diff).data, diff.data);  // 8-bit images pass unchanged
}

TEST(DataRecorder, WritesTimestampsAndReplayableFrames) {
    TempDir dir;
    FakeSource source;
    DataRecorder recorder(source);
    EXPECT_FALSE(recorder.isRecording());
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    recorder.startRecord(dir.path(), {OutputType::Depth, OutputType::Rectify});
    EXPECT_TRUE(recorder.isRecording());
    ASSERT_TRUE(eventually([&] { return source.finished >= 4; }));
    recorder.stopRecord();
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(eventually([&] { return !recorder.isRecording(); }));

    // The recording file and the depth video, nothing else.
    const auto names = sorted_names(dir.path());
    // Depth is written only as a video and Rectify only as the rectify_data dataset.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind("sensor_AB12_depth_video_", 0), 0u);
    EXPECT_EQ(names[1].rfind("sensor_AB12_stamped_data_", 0), 0u);
    EXPECT_GT(fs::file_size(dir / names[0]), 0u);

    RecordingReader file(dir / names[1]);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.names(), (std::vector<std::string>{"rectify_data", "timestamps"}));
    using M = RecordingReader::Member;
    // The timestamp record is packed: an 8-byte integer at offset 0 and a 1-byte string at offset
    // 8, 9 bytes in all, in a dataset with an unlimited first dimension.
    EXPECT_EQ(file.members("timestamps"), (std::vector<M>{{"timestamp_ns", 0, H5T_INTEGER, 8},
                                                          {"frame_type", 8, H5T_STRING, 1}}));
    const auto stamps_info = file.info("timestamps");
    EXPECT_EQ(stamps_info->type_size, 9u);
    EXPECT_EQ(stamps_info->max_dims[0], H5S_UNLIMITED);
    EXPECT_EQ(file.info("rectify_data")->type_class, H5T_VLEN);

    const auto stamps = file.timestamps();
    const auto frames = file.rectify_data();
    ASSERT_GE(stamps.size(), 4u);
    EXPECT_EQ(frames.size(), stamps.size());  // one element each per completed tick
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i].frame_type, 'I');
        // The 1 ns margin covers rounding the double-second bounds to nanoseconds; stamps must
        // also rise strictly from tick to tick.
        EXPECT_GE(stamps[i].timestamp_ns, static_cast<std::int64_t>(before * 1e9) - 1);
        EXPECT_LE(stamps[i].timestamp_ns, static_cast<std::int64_t>(after * 1e9) + 1);
        if (i > 0) {
            EXPECT_GT(stamps[i].timestamp_ns, stamps[i - 1].timestamp_ns);
        }
    }
    // Each element is the tick's image, scrambled: plain JPEG decoding fails, unscrambling works.
    std::vector<std::uint8_t> first = frames.front();
    EXPECT_TRUE(cv::imdecode(first, cv::IMREAD_COLOR).empty());
    const std::optional<cv::Mat> image = decode_record_frame(first);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), cv::Size(400, 700));
    EXPECT_EQ(image->type(), CV_8UC3);
    // Channel 2 of the fill is 160; the white request number drawn over it lifts the mean, hence
    // the margin of 12.
    EXPECT_NEAR(cv::mean(*image)[2], 160, 12);
}

TEST(DataRecorder, ListDecidesTheFilesAndDatasets) {
    struct Case {
        std::vector<OutputType> types;
        std::vector<std::string> videos;
        std::vector<std::string> datasets;
    };
    // An empty list still yields the timestamps dataset, TimeStamp adds nothing, Difference and
    // Depth each add a video, and Marker2D adds marker_data.
    const std::vector<Case> cases{
        {{}, {}, {"timestamps"}},
        {{OutputType::Difference}, {"diff_video"}, {"timestamps"}},
        {{OutputType::Difference, OutputType::TimeStamp, OutputType::Depth},
         {"depth_video", "diff_video"},
         {"timestamps"}},
        {{OutputType::Marker2D, OutputType::Rectify},
         {},
         {"marker_data", "rectify_data", "timestamps"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeSource source;
        DataRecorder recorder(source);
        recorder.startRecord(dir.path(), c.types);
        ASSERT_TRUE(eventually([&] { return source.finished >= 2; }));
        recorder.stopRecord();

        std::vector<std::string> videos;
        fs::path h5;
        for (const auto& name : sorted_names(dir.path())) {
            if (name.ends_with(".h5")) {
                h5 = dir / name;
            } else {
                videos.push_back(
                    name.substr(std::string("sensor_AB12_").size(), name.find("_video") + 6 - 12));
            }
        }
        EXPECT_EQ(videos, c.videos);
        RecordingReader file(h5);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file.names(), c.datasets);
        EXPECT_GE(file.timestamps().size(), 2u);
        if (auto marker = file.info("marker_data")) {
            // The marker shape leads and the third dimension is unlimited; it is still 0 after
            // these ticks, where the fake answers Marker2D with an empty image.
            EXPECT_EQ(marker->dims, (std::vector<hsize_t>{18, 9, 0}));
            EXPECT_EQ(marker->max_dims[2], H5S_UNLIMITED);
        }
    }
}

TEST(DataRecorder, StopWaitsForARunningTick) {
    TempDir dir;
    FakeSource source;
    source.tick_time = 1500ms;  // longer than the timer's own wait at stop
    DataRecorder recorder(source);
    recorder.startRecord(dir.path(), {OutputType::Rectify});
    ASSERT_TRUE(eventually([&] { return source.in_tick.load(); }));
    // stopRecord must block until the sleeping tick returns; afterwards every started tick has
    // finished and each has a timestamp and a frame in the file.
    recorder.stopRecord();
    // The tick finished before the file was closed, and it is in the file.
    EXPECT_EQ(source.finished.load(), source.requests.load());
    const auto names = sorted_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    RecordingReader file(dir / names[0]);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.timestamps().size(), static_cast<std::size_t>(source.finished.load()));
    EXPECT_EQ(file.rectify_data().size(), file.timestamps().size());
}

TEST(DataRecorder, StopIsHarmlessAndFailingTicksWriteNothing) {
    TempDir dir;
    FakeSource source;
    DataRecorder recorder(source);
    // Stopping a recorder that never started, or stopping twice, does nothing.
    recorder.stopRecord();  // never started
    EXPECT_FALSE(recorder.isRecording());

    source.fail = true;
    bool ticked = false;
    std::string printed;
    {
        testing::CaptureStdout captured;
        recorder.startRecord(dir.path(), {OutputType::Rectify});
        // Every tick throws, yet the timer keeps firing until three requests are seen; each error
        // is printed to stdout with a fixed prefix.
        ticked = eventually([&] { return source.requests >= 3; });
        recorder.stopRecord();
        recorder.stopRecord();  // again: nothing further
        printed = captured.text();
    }
    ASSERT_TRUE(ticked);
    EXPECT_NE(printed.find("Timer callback error: Bad OutputType: OutputType.Raw"),
              std::string::npos);
    // The recording file still exists, and failing ticks leave both datasets empty.
    RecordingReader file(dir / sorted_names(dir.path()).at(0));
    EXPECT_TRUE(file.timestamps().empty());
    EXPECT_TRUE(file.rectify_data().empty());
}

TEST(DataRecorder, RefusesMissingFoldersAndBadSerials) {
    TempDir dir;
    FakeSource source;
    DataRecorder recorder(source);
    // A missing folder raises OSError and leaves the recorder idle.
    EXPECT_THROW(recorder.startRecord(dir / "missing", {OutputType::Rectify}), OSError);
    EXPECT_FALSE(recorder.isRecording());

    source.serial = "../escape";
    EXPECT_THROW(recorder.startRecord(dir.path(), {OutputType::Rectify}), ValueError);
    EXPECT_FALSE(recorder.isRecording());
    // The serial is checked before anything is created, so the folder stays empty.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tavex
