#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/errors.h"
#include "utils/media/video_utils.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;
using ::testing::DoubleNear;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Test videos of 40 frames of 64 x 48 at 30 frames per second, made by the ffmpeg program. Frame
// n is flat grey at level 10 + 6n, key frames every 10 frames, with B-frames so the decoder
// reorders. The MP4 has time base 1/15360 (512 per frame), the transport stream 1/90000 (3000 per
// frame, starting at 132000) and the Matroska file 1/1000 with no declared frame count.
//
// Beside them, clips whose frame times carry a rounding to milliseconds: the Matroska file
// remuxed to MP4 as recording tools do (`-c copy`: time base 1/16000, frames 528 or 544 apart,
// average rate 64000/2133), 20 frames written by the kit's own variable-rate writer at n / 30 s
// (level 10 + 12n, coarse enough for its lossy coding; average rate 29.69, as its last frame lasts
// 1/24 s), and 60 frames at 60 frames per second (level 10 + 4n) in Matroska and remuxed.
enum class Clip { Mp4, Ts, Mkv, Mp4FromMkv, Recorded, Mkv60, Mp4FromMkv60 };

class Fixtures {
public:
    static Fixtures& get() {
        static Fixtures fixtures;
        return fixtures;
    }
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }

    fs::path clip(Clip kind) {
        static const std::map<Clip, const char*> names{{Clip::Mp4, "grey.mp4"},
                                                       {Clip::Ts, "grey.ts"},
                                                       {Clip::Mkv, "grey.mkv"},
                                                       {Clip::Mp4FromMkv, "grey-remuxed.mp4"},
                                                       {Clip::Recorded, "grey-rec.mp4"},
                                                       {Clip::Mkv60, "grey60.mkv"},
                                                       {Clip::Mp4FromMkv60, "grey60-remuxed.mp4"}};
        fs::path path = dir_ / names.at(kind);
        if (fs::exists(path)) return path;
        // Frame n flat grey at level 10 + step * n.
        const auto grey = [&](int rate, int frames, int step) {
            run("-f lavfi -i \"nullsrc=s=64x48:r=" + std::to_string(rate) +
                    ",format=gray,geq=lum='10+" + std::to_string(step) + "*N'\" -frames:v " +
                    std::to_string(frames) +
                    " -c:v libx264 -pix_fmt yuv420p -g 10 -keyint_min 10 -sc_threshold 0 -qp 8 "
                    "-bf 2 -b_strategy 0",
                path);
        };
        switch (kind) {
            case Clip::Mp4:
            case Clip::Ts:
            case Clip::Mkv:
                grey(30, 40, 6);
                break;
            case Clip::Mkv60:
                grey(60, 60, 4);
                break;
            case Clip::Mp4FromMkv:
                run("-i '" + clip(Clip::Mkv).string() + "' -c copy", path);
                break;
            case Clip::Mp4FromMkv60:
                run("-i '" + clip(Clip::Mkv60).string() + "' -c copy", path);
                break;
            case Clip::Recorded: {
                VirableRateVideoWriter writer(path, {.img_shape = {64, 48}});
                for (int n = 0; n < 20; ++n)
                    writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(10 + 12 * n)), n / 30.0);
                writer.release();
                break;
            }
        }
        return path;
    }

    fs::path audio_only() {
        fs::path path = dir_ / "tone.wav";
        if (!fs::exists(path)) run("-f lavfi -i sine=d=0.1", path);
        return path;
    }

    static void run(const std::string& args, const fs::path& out) {
        const std::string command =
            "ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

private:
    Fixtures() {
        std::string pattern = (fs::temp_directory_path() / "tavex-video-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        dir_ = pattern;
    }
    fs::path dir_;
};

fs::path clip(Clip kind) { return Fixtures::get().clip(kind); }

std::int64_t pts_of_frame(Clip kind, int n) {
    switch (kind) {
        case Clip::Mp4:
            return 512 * n;
        case Clip::Ts:
            return 132000 + 3000 * n;
        case Clip::Mkv:
            return std::lround(n * 1000.0 / 30.0);
        default:
            ADD_FAILURE() << "no pts table for this clip";
            return -1;
    }
}

// The frame number an image shows, from its grey level base + step * n (luma, as colour
// conversions may tint grey by a level or two).
int frame_id(const cv::Mat& image, double base = 10, double step = 6) {
    cv::Mat luma;
    cv::cvtColor(image, luma, cv::COLOR_BGR2GRAY);
    const double level = cv::mean(luma)[0];
    const double n = (level - base) / step;
    EXPECT_NEAR(n, std::round(n), 0.3) << "not a fixture frame: grey level " << level;
    return static_cast<int>(std::lround(n));
}

int next_id(VideoReader& reader) {
    auto [image, time] = reader.get_frame();
    if (!image) return -1;
    return frame_id(*image);
}

// Reads frames until frame n has been read.
void read_through(VideoReader& reader, int n) {
    for (int id = next_id(reader); id != n; id = next_id(reader)) {
        ASSERT_GE(id, 0) << "frame " << n << " never came";
    }
}

TEST(VideoReader, DeclaredStreamFields) {
    struct Case {
        Clip kind;
        double time_base;
        std::int64_t total_frames;
    };
    for (const Case& c : {Case{Clip::Mp4, 1.0 / 15360, 39}, Case{Clip::Ts, 1.0 / 90000, -1},
                          Case{Clip::Mkv, 1.0 / 1000, -1}}) {
        SCOPED_TRACE(clip(c.kind).filename().string());
        VideoReader reader(clip(c.kind));
        EXPECT_EQ(reader.width(), 64);
        EXPECT_EQ(reader.height(), 48);
        EXPECT_DOUBLE_EQ(reader.average_rate(), 30.0);
        EXPECT_EQ(reader.time_base(), c.time_base);
        EXPECT_EQ(reader.index_base(), c.time_base * 30.0);
        EXPECT_EQ(reader.total_frames(), c.total_frames);
        EXPECT_NEAR(reader.duration(), 40.0 / 30.0, 0.1);
        EXPECT_EQ(reader.pts_0(), 0);
        EXPECT_EQ(reader.stamp(), 0.0);
        reader.release();
    }
}

TEST(VideoReader, ReadsEveryFrameInOrderThenNothing) {
    for (Clip kind : {Clip::Mp4, Clip::Ts, Clip::Mkv}) {
        SCOPED_TRACE(clip(kind).filename().string());
        VideoReader reader(clip(kind));
        for (int n = 0; n < 40; ++n) {
            auto [image, time] = reader.get_frame();
            ASSERT_TRUE(image.has_value()) << "frame " << n;
            EXPECT_EQ(image->type(), CV_8UC3);
            EXPECT_EQ(image->size(), cv::Size(64, 48));
            EXPECT_EQ(frame_id(*image), n);
            EXPECT_EQ(reader.pts_cur(), pts_of_frame(kind, n));
            EXPECT_DOUBLE_EQ(time, pts_of_frame(kind, n) * reader.time_base());
        }
        for (int i = 0; i < 2; ++i) {
            auto [image, time] = reader.get_frame();
            EXPECT_FALSE(image.has_value());
            EXPECT_EQ(time, -1.0);
            EXPECT_EQ(reader.pts_cur(), pts_of_frame(kind, 39));
        }
        reader.release();
    }
}

TEST(VideoReader, SkipTimeStartsAfterTheStartPosition) {
    {
        // 5.5 frames in: the construction jump consumes frame 5.
        VideoReader reader(clip(Clip::Mp4), 5.5 / 30);
        EXPECT_EQ(reader.pts_0(), 2816);
        EXPECT_EQ(reader.pts_cur(), pts_of_frame(Clip::Mp4, 5));
        EXPECT_EQ(next_id(reader), 6);
        // Jumps never go before the start position.
        reader.jump(100);
        EXPECT_EQ(next_id(reader), 6);
        reader.fast_back(10);
        EXPECT_EQ(next_id(reader), 6);
        reader.release();
    }
    {
        VideoReader reader(clip(Clip::Mp4), -3);
        EXPECT_EQ(reader.pts_0(), 0);
        EXPECT_EQ(next_id(reader), 0);
        reader.release();
    }
}

TEST(VideoReader, JumpConsumesTheFrameAtOrJustBeforeTheGoal) {
    struct Case {
        Clip kind;
        int target;    // frame whose pts is the goal
        int consumed;  // frame the reader is positioned on
    };
    // A frame one length before the goal still counts; on the transport stream one frame length
    // comes out just below 3000 in double arithmetic, so only the target itself does.
    for (const Case& c : {Case{Clip::Mp4, 13, 12}, Case{Clip::Mp4, 9, 8}, Case{Clip::Mp4, 10, 10},
                          Case{Clip::Mp4, 0, 0}, Case{Clip::Ts, 13, 13}, Case{Clip::Ts, 20, 20},
                          Case{Clip::Mkv, 13, 12}}) {
        SCOPED_TRACE(clip(c.kind).filename().string() + " to frame " + std::to_string(c.target));
        VideoReader reader(clip(c.kind));
        read_through(reader, 30);
        reader.jump(static_cast<double>(pts_of_frame(c.kind, c.target)) + 0.9);
        EXPECT_EQ(reader.pts_cur(), pts_of_frame(c.kind, c.consumed));
        EXPECT_EQ(reader.stamp(), pts_of_frame(c.kind, c.consumed) * reader.time_base());
        EXPECT_EQ(next_id(reader), c.consumed + 1);
        reader.release();
    }
}

TEST(VideoReader, JumpPastTheEndLeavesThePositionAndLoopingStartsOver) {
    VideoReader reader(clip(Clip::Mp4));
    read_through(reader, 7);
    reader.jump(1e6);
    EXPECT_EQ(reader.pts_cur(), pts_of_frame(Clip::Mp4, 7));
    EXPECT_FALSE(reader.get_frame().first.has_value());
    // Starting over jumps to the first frame, which the jump consumes.
    auto [image, time] = reader.get_loop_frame();
    EXPECT_EQ(frame_id(image), 1);
    EXPECT_DOUBLE_EQ(time, 1.0 / 30);

    reader.fast_forward(100);
    EXPECT_EQ(reader.pts_cur(), pts_of_frame(Clip::Mp4, 1));
    EXPECT_EQ(frame_id(reader.get_loop_frame().first), 1);
    reader.release();
}

TEST(VideoReader, LoopingPlaysOnFromTheStartPosition) {
    VideoReader reader(clip(Clip::Ts), 163500.0 / 90000);  // between frames 10 and 11
    EXPECT_EQ(next_id(reader), 11);
    for (int n = 12; n < 40; ++n) ASSERT_EQ(frame_id(reader.get_loop_frame().first), n);
    for (int n = 11; n < 14; ++n) EXPECT_EQ(frame_id(reader.get_loop_frame().first), n);
    reader.release();
}

TEST(VideoReader, FastBackAndForwardMoveBySeconds) {
    VideoReader reader(clip(Clip::Mp4));
    read_through(reader, 20);
    reader.fast_back(0.2);  // six frames back: frame 14 is the goal, frame 13 one length before it
    EXPECT_EQ(reader.pts_cur(), pts_of_frame(Clip::Mp4, 13));
    EXPECT_EQ(next_id(reader), 14);
    reader.fast_forward(0.5);  // to frame 29; the reader sits on frame 28
    EXPECT_EQ(next_id(reader), 29);
    reader.fast_back(60);
    EXPECT_EQ(reader.pts_cur(), 0);
    EXPECT_EQ(next_id(reader), 1);
    reader.release();
}

TEST(VideoReader, BackKeyDeliversTheKeyFrameNext) {
    struct Case {
        Clip kind;
        int last_read;
        int key;
    };
    // 10000 pts units are about 19.5 frames of the MP4 but only 3.3 frames of the transport stream.
    for (const Case& c : {Case{Clip::Mp4, 35, 10}, Case{Clip::Mp4, 25, 0}, Case{Clip::Mp4, 5, 0},
                          Case{Clip::Ts, 25, 20}, Case{Clip::Ts, 22, 10}}) {
        SCOPED_TRACE(clip(c.kind).filename().string() + " from frame " +
                     std::to_string(c.last_read));
        VideoReader reader(clip(c.kind));
        read_through(reader, c.last_read);
        reader.back_key();
        EXPECT_EQ(reader.pts_cur(), pts_of_frame(c.kind, c.key));
        EXPECT_EQ(next_id(reader), c.key);
        EXPECT_EQ(next_id(reader), c.key + 1);
        reader.release();
    }
}

TEST(VideoReader, BackFrameStepsBackByTheThreeFrameRule) {
    struct Case {
        Clip kind;
        int last_read;
        int next;
    };
    // The step goes three frame lengths back from the last frame read (1536, 100 and 9000 pts
    // units here), stops on that frame and so delivers the one two before the last.
    for (const Case& c : {Case{Clip::Mp4, 15, 13}, Case{Clip::Mp4, 33, 31}, Case{Clip::Mkv, 16, 14},
                          Case{Clip::Ts, 15, 13}, Case{Clip::Ts, 21, 19}}) {
        SCOPED_TRACE(clip(c.kind).filename().string() + " from frame " +
                     std::to_string(c.last_read));
        VideoReader reader(clip(c.kind));
        read_through(reader, c.last_read);
        reader.back_frame();
        EXPECT_EQ(next_id(reader), c.next);
        reader.release();
    }
    // Near the start the key frame itself may lie past the limit; it is then delivered next.
    VideoReader reader(clip(Clip::Mp4));
    read_through(reader, 4);
    for (int next : {2, 0, 0}) {
        reader.back_frame();
        EXPECT_EQ(next_id(reader), next);
    }
    reader.release();
}

TEST(VideoReader, IndexTruncatesTowardZero) {
    VideoReader reader(clip(Clip::Mkv));
    // pts 33, 133 and 333 give 0.99, 3.99 and 9.99 frames.
    const std::map<int, std::int64_t> expected{{1, 0}, {2, 2}, {3, 3}, {4, 3}, {9, 9}, {10, 9}};
    for (const auto& [n, index] : expected) {
        read_through(reader, n);
        EXPECT_EQ(reader.index(), index) << "frame " << n;
    }
    reader.release();
}

TEST(VideoReader, GeneratorThinsFramesToTheTargetRate) {
    struct Rate {
        int rate, frames;   // of the clips
        double base, step;  // grey level of frame n: base + step * n
        std::vector<Clip> clips;
        std::map<double, int> periods;  // fps -> periods between kept frames
    };
    // Frame n is n periods after the first. The jump to the start consumes frame 0; with a rate
    // the next frame only sets the reference, and the kept frames are the first whole number k
    // of periods apart that reaches 1 / fps: frames 1 + k, 1 + 2k, ... Never a period more
    // because a time difference comes out a hair short (in double arithmetic, or in whole
    // milliseconds, where one period of 30 fps is 33 or 34 ms and of 60 fps 16 or 17), never a
    // period less at a rate just under a multiple of the period (29 fps, 14.5 from 30).
    const std::vector<Rate> rates{
        {30,
         40,
         10,
         6,
         {Clip::Mp4, Clip::Ts, Clip::Mkv, Clip::Mp4FromMkv},
         {{60, 1}, {30, 1}, {29, 2}, {20, 2}, {15, 2}, {14.5, 3}, {12, 3}, {10, 3}}},
        {30,
         20,
         10,
         12,
         {Clip::Recorded},
         {{60, 1}, {30, 1}, {29, 2}, {20, 2}, {15, 2}, {14.5, 3}, {12, 3}, {10, 3}}},
        {60,
         60,
         10,
         4,
         {Clip::Mkv60, Clip::Mp4FromMkv60},
         {{60, 1}, {30, 2}, {29, 3}, {20, 3}, {15, 4}, {12, 5}, {10, 6}}},
    };
    for (const Rate& r : rates) {
        for (Clip kind : r.clips) {
            VideoReader reader(clip(kind));
            const auto ids_and_times = [&](double fps) {
                std::vector<int> ids;
                std::vector<double> times;
                for (const auto& [image, time] : reader.get_generator(fps)) {
                    ids.push_back(frame_id(image, r.base, r.step));
                    times.push_back(time);
                }
                return std::pair{ids, times};
            };
            SCOPED_TRACE(clip(kind).filename().string());
            std::vector<int> every;
            for (int n = 1; n < r.frames; ++n) every.push_back(n);
            EXPECT_THAT(ids_and_times(0).first, ElementsAreArray(every));
            for (const auto& [fps, k] : r.periods) {
                SCOPED_TRACE("at " + std::to_string(fps) + " fps");
                std::vector<int> expected;
                for (int n = 1 + k; n < r.frames; n += k) expected.push_back(n);
                const auto [ids, times] = ids_and_times(fps);
                EXPECT_THAT(ids, ElementsAreArray(expected));
                // Kept frames k periods apart in time too, as far as milliseconds tell.
                std::vector<double> gaps;
                for (std::size_t i = 1; i < times.size(); ++i)
                    gaps.push_back(times[i] - times[i - 1]);
                EXPECT_THAT(gaps, Each(DoubleNear(static_cast<double>(k) / r.rate, 0.001)));
            }
            reader.release();
        }
    }
}

// Irregularly spaced frames are judged against the spacing itself, not counted in periods of the
// average rate. Written by the kit's variable-rate writer; at 10 fps a frame is kept once it is
// 100 ms after the last one kept: from the reference at 40 ms, 145 (105 after it), 260 (115),
// 370 (110) and 480 (110), not 90, 200, 240 (95 after 145) or 330.
TEST(VideoReader, GeneratorThinsIrregularFramesByTheirTimes) {
    const fs::path path = Fixtures::get().dir() / "irregular.mp4";
    const std::vector<int> ms{0, 40, 90, 145, 200, 240, 260, 330, 370, 480};
    VirableRateVideoWriter writer(path, {.img_shape = {64, 48}});
    for (std::size_t n = 0; n < ms.size(); ++n)
        writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(10 + 20 * n)), ms[n] / 1000.0);
    writer.release();

    VideoReader reader(path);
    std::vector<int> ids;
    for (const auto& [image, time] : reader.get_generator(10))
        ids.push_back(frame_id(image, 10, 20));
    EXPECT_THAT(ids, ElementsAre(3, 6, 8, 9));
    reader.release();
}

TEST(VideoReader, GeneratorIsLazyAndSharesThePosition) {
    VideoReader reader(clip(Clip::Mp4));
    read_through(reader, 20);
    VideoFrameSequence sequence = reader.get_generator();
    EXPECT_EQ(reader.pts_cur(), pts_of_frame(Clip::Mp4, 20));  // nothing read yet
    auto first = sequence.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(frame_id(first->first), 1);
    EXPECT_EQ(reader.pts_cur(), 0);  // only the initial jump moves the position
    EXPECT_EQ(next_id(reader), 2);
    EXPECT_EQ(frame_id(sequence.next()->first), 3);
    reader.release();
}

TEST(VideoReader, BadFilesAndReleasedReaders) {
    EXPECT_THROW(VideoReader(Fixtures::get().dir() / "missing.mp4"), FileNotFoundError);
    EXPECT_THROW(VideoReader(Fixtures::get().audio_only()), ValueError);
    const fs::path junk = Fixtures::get().dir() / "junk.mp4";
    std::ofstream(junk) << "this is not a video";
    EXPECT_THROW(VideoReader{junk}, std::exception);

    VideoReader reader(clip(Clip::Mp4));
    read_through(reader, 3);
    reader.release();
    reader.release();
    EXPECT_FALSE(reader.get_frame().first.has_value());
    EXPECT_THROW(reader.jump(0), RuntimeError);
    EXPECT_THROW(reader.back_key(), RuntimeError);
}

// ---------------------------------------------------------------------------------------------

// Frames written by the tests below: grey level 20 + 40n, coarse enough for lossy coding.
int level(int n) { return 20 + 40 * n; }
cv::Mat grey_frame(int n) { return cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(level(n))); }
int written_id(const cv::Mat& image) { return frame_id(image, 20, 40); }

// Times in whole milliseconds of every frame of a file, and their grey frame numbers.
std::vector<std::int64_t> read_back_ms(const fs::path& path, std::vector<int>* ids = nullptr) {
    VideoReader reader(path);
    std::vector<std::int64_t> ms;
    for (;;) {
        auto [image, time] = reader.get_frame();
        if (!image) break;
        ms.push_back(std::llround(time * 1000));
        if (ids) ids->push_back(written_id(*image));
    }
    reader.release();
    return ms;
}

TEST(VirableRateVideoWriter, RoundTripRebasesLateStamps) {
    const fs::path path = Fixtures::get().dir() / "vfr.mp4";
    VirableRateVideoWriter writer(path, {.img_shape = {64, 48}});
    EXPECT_EQ(writer.time_base(), 0.001);
    EXPECT_FALSE(writer.init_stamp().has_value());
    EXPECT_FALSE(writer.last_stamp().has_value());
    const std::vector<double> stamps{10.0, 10.5, 10.2, 10.3};
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        writer.write(grey_frame(static_cast<int>(i)), stamps[i]);
    }
    EXPECT_EQ(writer.last_stamp(), 10.3);
    EXPECT_NEAR(*writer.init_stamp(), 10.2 - 1.0 / 24 - 0.5, 1e-12);
    writer.release();
    writer.release();

    std::vector<int> ids;
    EXPECT_THAT(read_back_ms(path, &ids), ElementsAre(0, 500, 541, 641));
    EXPECT_THAT(ids, ElementsAre(0, 1, 2, 3));
}

TEST(VirableRateVideoWriter, StampsBecomeTruncatedMilliseconds) {
    struct Case {
        std::vector<double> stamps;
        std::vector<std::int64_t> ms;
    };
    const std::vector<Case> cases{
        {{0.0, 0.7}, {0, 699}},                           // 0.7 / 0.001 is just below 700
        {{0.0, 0.3}, {0, 300}},   {{1.0, 1.0}, {0, 41}},  // equal stamps are not later
        {{1.0, 1.0004}, {0, 41}},                         // later, but on the same millisecond
        {{-5.0, -4.5}, {0, 500}},                         // no stamp is too early to start with
    };
    int i = 0;
    for (const Case& c : cases) {
        const fs::path path = Fixtures::get().dir() / ("ms" + std::to_string(i++) + ".mp4");
        VirableRateVideoWriter writer(path, {.img_shape = {64, 48}});
        for (double stamp : c.stamps) writer.write(grey_frame(0), stamp);
        writer.release();
        EXPECT_THAT(read_back_ms(path), ElementsAreArray(c.ms)) << path.filename();
    }
}

TEST(VirableRateVideoWriter, RefusesStampsThatAreNotLaterWithoutRebasing) {
    const fs::path path = Fixtures::get().dir() / "strict.mp4";
    VirableRateVideoWriter writer(path, {.img_shape = {64, 48}, .auto_incr_stamp = false});
    writer.write(grey_frame(0), -3.0);
    writer.write(grey_frame(1), -2.5);
    for (double stamp : {-2.8, -2.7, -2.5, -2.4996}) {
        try {
            writer.write(grey_frame(9), stamp);
            ADD_FAILURE() << "stamp " << stamp << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "stamp error");
        }
    }
    EXPECT_EQ(writer.last_stamp(), -2.5);
    writer.write(grey_frame(2), -2.4);
    writer.release();
    std::vector<int> ids;
    EXPECT_THAT(read_back_ms(path, &ids), ElementsAre(0, 500, 600));
    EXPECT_THAT(ids, ElementsAre(0, 1, 2));
}

TEST(VirableRateVideoWriter, GreyFormatAndOtherImageSizes) {
    const fs::path path = Fixtures::get().dir() / "grey.mkv";
    VirableRateVideoWriter writer(path, {.img_shape = {64, 48}, .pix_fmt = "gray"});
    EXPECT_THROW(writer.write(grey_frame(0), 0.0), ValueError);  // BGR into a grey stream
    writer.write(cv::Mat(48, 64, CV_8UC1, cv::Scalar(level(5))), 0.0);
    writer.write(cv::Mat(96, 128, CV_8UC1, cv::Scalar(level(3))), 0.1);  // scaled to fit
    writer.release();

    VideoReader reader(path);
    EXPECT_EQ(reader.width(), 64);
    EXPECT_EQ(reader.height(), 48);
    for (int n : {5, 3}) {
        auto image = reader.get_frame().first;
        ASSERT_TRUE(image.has_value());
        EXPECT_NEAR(cv::mean(*image)[0], level(n), 1.0);  // grey levels come back as written
    }
    reader.release();
}

TEST(VirableRateVideoWriter, BadSettingsAreRefused) {
    const fs::path dir = Fixtures::get().dir();
    EXPECT_THROW(VirableRateVideoWriter(dir / "a.mp4", {.pix_fmt = "no-such-format"}), ValueError);
    EXPECT_THROW(VirableRateVideoWriter(dir / "no-folder" / "a.mp4"), FileNotFoundError);
    EXPECT_THROW(VirableRateVideoWriter(dir / "a.unknown-extension"), ValueError);
    // A size the encoders refuse ("Picture size 76800x57600 is invalid"), for the GIF writer too.
    EXPECT_THROW(VirableRateVideoWriter(dir / "huge.mp4", {.img_shape = {76800, 57600}}),
                 ValueError);
    EXPECT_THROW(GifWriter(dir / "huge.gif", {76800, 57600}, 12), ValueError);
    // None of them leaves a file behind.
    for (const char* name : {"a.mp4", "a.unknown-extension", "huge.mp4", "huge.gif"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// ---------------------------------------------------------------------------------------------

TEST(CV2VideoWriter, FitsImagesToTheFrameSize) {
    const fs::path path = Fixtures::get().dir() / "fixed.mp4";
    CV2VideoWriter writer(path);
    EXPECT_EQ(writer.image_size(), cv::Size(1280, 960));
    // A grey 640 x 480 image is scaled up and turned into three equal channels.
    writer.write(cv::Mat(480, 640, CV_8UC1, cv::Scalar(160)));
    // A portrait image of 960 columns and 1280 rows is stretched, not rotated: its left half
    // stays on the left.
    cv::Mat portrait(1280, 960, CV_8UC3, cv::Scalar::all(40));
    portrait.colRange(480, 960).setTo(cv::Scalar::all(220));
    writer.write(portrait);
    writer.release();

    VideoReader reader(path);
    EXPECT_EQ(reader.width(), 1280);
    EXPECT_EQ(reader.height(), 960);
    EXPECT_DOUBLE_EQ(reader.average_rate(), 30.0);
    // MPEG-4 coding moves levels by a few steps and tints grey slightly.
    auto grey = reader.get_frame().first;
    ASSERT_TRUE(grey.has_value());
    const cv::Scalar mean = cv::mean(*grey);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], 160, 6) << "channel " << c;
    auto stretched = reader.get_frame().first;
    ASSERT_TRUE(stretched.has_value());
    EXPECT_NEAR(cv::mean((*stretched)(cv::Rect(0, 0, 600, 960)))[1], 40, 6);
    EXPECT_NEAR(cv::mean((*stretched)(cv::Rect(680, 0, 600, 960)))[1], 220, 6);
    EXPECT_FALSE(reader.get_frame().first.has_value());
    reader.release();
}

TEST(CV2VideoWriter, ReportsAnOutputThatDidNotOpen) {
    const fs::path path = Fixtures::get().dir() / "no-folder" / "fixed.mp4";
    try {
        CV2VideoWriter writer(path);
        FAIL() << "the writer opened " << path;
    } catch (const OSError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path.string()));
    }
}

}  // namespace
}  // namespace tavex
